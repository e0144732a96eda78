#pragma once
// The few COM objects the WebView2 backend hands to the engine, written here
// because the SDK's own helpers need a template library mingw-w64 lacks: a
// reference count, completion and event handlers that call a function, and
// the environment options. UI thread only, like every engine call.
#include <windows.h>
#include <objbase.h>

#include <WebView2.h>

#include <atomic>
#include <functional>
#include <string>
#include <utility>

namespace ov::webview::com {

// An owning interface pointer.
template <class T>
class Ptr {
 public:
  Ptr() = default;
  Ptr(std::nullptr_t) {}
  Ptr(const Ptr& other) : p_(other.p_) {
    if (p_) p_->AddRef();
  }
  Ptr(Ptr&& other) noexcept : p_(std::exchange(other.p_, nullptr)) {}
  Ptr& operator=(Ptr other) noexcept {
    std::swap(p_, other.p_);
    return *this;
  }
  ~Ptr() { reset(); }

  // Takes over a reference the caller owns.
  static Ptr adopt(T* p) {
    Ptr ptr;
    ptr.p_ = p;
    return ptr;
  }
  static Ptr retain(T* p) {
    if (p) p->AddRef();
    return adopt(p);
  }

  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For out parameters: releases what it held first.
  T** put() {
    reset();
    return &p_;
  }
  // Another interface of the same object, or null.
  template <class U>
  Ptr<U> query(REFIID iid) const {
    Ptr<U> other;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(other.put()));
    return other;
  }

 private:
  T* p_ = nullptr;
};

// A string the engine allocated with CoTaskMemAlloc, freed with it.
class TaskString {
 public:
  TaskString() = default;
  TaskString(const TaskString&) = delete;
  TaskString& operator=(const TaskString&) = delete;
  ~TaskString() { CoTaskMemFree(text_); }
  LPWSTR* put() {
    CoTaskMemFree(text_);
    text_ = nullptr;
    return &text_;
  }
  const wchar_t* get() const { return text_ ? text_ : L""; }

 private:
  LPWSTR text_ = nullptr;
};

// A copy of `text` the receiver frees with CoTaskMemFree, as getters of COM
// string properties hand out.
HRESULT task_copy(const std::wstring& text, LPWSTR* out);

// A COM object implementing the one interface `Interface` (besides IUnknown),
// with a thread-safe reference count; created with one reference.
template <class Interface>
class Object : public Interface {
 public:
  explicit Object(REFIID iid) : iid_(iid) {}
  virtual ~Object() = default;
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (IsEqualIID(iid, IID_IUnknown) || IsEqualIID(iid, iid_)) {
      *out = static_cast<Interface*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 private:
  IID iid_;
  std::atomic<ULONG> refs_{1};
};

namespace detail {
template <class Interface, class Method>
struct HandlerOf;
template <class Interface, class... Args>
struct HandlerOf<Interface, HRESULT (STDMETHODCALLTYPE Interface::*)(Args...)> {
  class Type final : public Object<Interface> {
   public:
    Type(REFIID iid, std::function<HRESULT(Args...)> fn) : Object<Interface>(iid), fn_(std::move(fn)) {}
    HRESULT STDMETHODCALLTYPE Invoke(Args... args) override { return fn_(args...); }

   private:
    std::function<HRESULT(Args...)> fn_;
  };
};
}  // namespace detail

// A completion or event handler (any of the SDK's interfaces with the one
// method Invoke) that calls `fn` with Invoke's arguments.
template <class Interface, class Fn>
Ptr<Interface> handler(REFIID iid, Fn fn) {
  using Type = typename detail::HandlerOf<Interface, decltype(&Interface::Invoke)>::Type;
  return Ptr<Interface>::adopt(new Type(iid, std::move(fn)));
}

// What the environment is created with. The engine reads these once, when
// the environment is created.
class EnvironmentOptions final : public Object<ICoreWebView2EnvironmentOptions> {
 public:
  EnvironmentOptions(std::wstring arguments, std::wstring language, std::wstring target_version)
      : Object(IID_ICoreWebView2EnvironmentOptions),
        arguments_(std::move(arguments)),
        language_(std::move(language)),
        target_version_(std::move(target_version)) {}

  HRESULT STDMETHODCALLTYPE get_AdditionalBrowserArguments(LPWSTR* value) override {
    return task_copy(arguments_, value);
  }
  HRESULT STDMETHODCALLTYPE put_AdditionalBrowserArguments(LPCWSTR value) override {
    arguments_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_Language(LPWSTR* value) override { return task_copy(language_, value); }
  HRESULT STDMETHODCALLTYPE put_Language(LPCWSTR value) override {
    language_ = value ? value : L"";
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_TargetCompatibleBrowserVersion(LPWSTR* value) override {
    return task_copy(target_version_, value);
  }
  HRESULT STDMETHODCALLTYPE put_TargetCompatibleBrowserVersion(LPCWSTR value) override {
    target_version_ = value ? value : L"";
    return S_OK;
  }
  // The page signs in with the service's own accounts, never the system's.
  HRESULT STDMETHODCALLTYPE get_AllowSingleSignOnUsingOSPrimaryAccount(BOOL* value) override {
    if (!value) return E_POINTER;
    *value = FALSE;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_AllowSingleSignOnUsingOSPrimaryAccount(BOOL) override { return S_OK; }

 private:
  std::wstring arguments_;
  std::wstring language_;
  std::wstring target_version_;
};

}  // namespace ov::webview::com
