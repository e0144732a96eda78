// Completion and event handlers for the tests: a COM object around a
// lambda, counting its references so that a test can see the engine let go.
#pragma once

#include <windows.h>

#include <WebView2.h>

#include <functional>
#include <string>

namespace standin::test {

template <class I, class... A>
class Callback final : public I {
 public:
  Callback(const IID& iid, std::function<HRESULT(A...)> body) : iid_(iid), body_(std::move(body)) {}
  // Knows just IUnknown and the one interface named at construction. A successful answer carries a
  // new reference that the caller must release; any other id clears the out pointer, as COM
  // requires.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** out) override {
    if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, iid_)) {
      *out = this;
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  // The count is a plain integer, not an atomic one, so references must not be taken and dropped
  // from several threads at once.
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    // The count is copied first because refs_ no longer exists after the delete.
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE Invoke(A... args) override { return body_(args...); }
  // Meaningful only while the caller still holds a reference; after the last Release the object is
  // gone.
  ULONG references() const { return refs_; }

 private:
  // Kept as a reference, so the id passed in must outlive the object. The IID_ constants do; a
  // temporary would not.
  const IID& iid_;
  std::function<HRESULT(A...)> body_;
  ULONG refs_ = 1;
};

// The handler types the tests use, by name.
using EnvironmentDone = Callback<ICoreWebView2CreateCoreWebView2EnvironmentCompletedHandler, HRESULT,
                                 ICoreWebView2Environment*>;
using ControllerDone =
    Callback<ICoreWebView2CreateCoreWebView2ControllerCompletedHandler, HRESULT, ICoreWebView2Controller*>;
using ScriptAdded = Callback<ICoreWebView2AddScriptToExecuteOnDocumentCreatedCompletedHandler, HRESULT, LPCWSTR>;
using ScriptDone = Callback<ICoreWebView2ExecuteScriptCompletedHandler, HRESULT, LPCWSTR>;
using OnNavigationStarting =
    Callback<ICoreWebView2NavigationStartingEventHandler, ICoreWebView2*, ICoreWebView2NavigationStartingEventArgs*>;
using OnNavigationCompleted =
    Callback<ICoreWebView2NavigationCompletedEventHandler, ICoreWebView2*, ICoreWebView2NavigationCompletedEventArgs*>;
using OnContentLoading =
    Callback<ICoreWebView2ContentLoadingEventHandler, ICoreWebView2*, ICoreWebView2ContentLoadingEventArgs*>;
using OnSourceChanged =
    Callback<ICoreWebView2SourceChangedEventHandler, ICoreWebView2*, ICoreWebView2SourceChangedEventArgs*>;
using OnDomContentLoaded =
    Callback<ICoreWebView2DOMContentLoadedEventHandler, ICoreWebView2*, ICoreWebView2DOMContentLoadedEventArgs*>;
using OnResourceRequested = Callback<ICoreWebView2WebResourceRequestedEventHandler, ICoreWebView2*,
                                     ICoreWebView2WebResourceRequestedEventArgs*>;
using OnWebMessage =
    Callback<ICoreWebView2WebMessageReceivedEventHandler, ICoreWebView2*, ICoreWebView2WebMessageReceivedEventArgs*>;
using OnNewWindow =
    Callback<ICoreWebView2NewWindowRequestedEventHandler, ICoreWebView2*, ICoreWebView2NewWindowRequestedEventArgs*>;
using OnDownload =
    Callback<ICoreWebView2DownloadStartingEventHandler, ICoreWebView2*, ICoreWebView2DownloadStartingEventArgs*>;
using OnPermission = Callback<ICoreWebView2PermissionRequestedEventHandler, ICoreWebView2*,
                              ICoreWebView2PermissionRequestedEventArgs*>;
using OnBasicAuth = Callback<ICoreWebView2BasicAuthenticationRequestedEventHandler, ICoreWebView2*,
                             ICoreWebView2BasicAuthenticationRequestedEventArgs*>;
using OnScriptDialog = Callback<ICoreWebView2ScriptDialogOpeningEventHandler, ICoreWebView2*,
                                ICoreWebView2ScriptDialogOpeningEventArgs*>;
using OnFullScreen = Callback<ICoreWebView2ContainsFullScreenElementChangedEventHandler, ICoreWebView2*, IUnknown*>;
using OnProcessFailed =
    Callback<ICoreWebView2ProcessFailedEventHandler, ICoreWebView2*, ICoreWebView2ProcessFailedEventArgs*>;
using OnBrowserExited = Callback<ICoreWebView2BrowserProcessExitedEventHandler, ICoreWebView2Environment*,
                                 ICoreWebView2BrowserProcessExitedEventArgs*>;
using OnAcceleratorKey = Callback<ICoreWebView2AcceleratorKeyPressedEventHandler, ICoreWebView2Controller*,
                                  ICoreWebView2AcceleratorKeyPressedEventArgs*>;
using OnCertificateError = Callback<ICoreWebView2ServerCertificateErrorDetectedEventHandler, ICoreWebView2*,
                                    ICoreWebView2ServerCertificateErrorDetectedEventArgs*>;

// Owns one reference.
template <class T>
class Ptr {
 public:
  Ptr() = default;
  // Takes over a reference the caller already owns, without AddRef. For a borrowed pointer use
  // assign, or the destructor releases a reference that was never taken.
  explicit Ptr(T* adopted) : p_(adopted) {}
  Ptr(const Ptr&) = delete;
  Ptr& operator=(const Ptr&) = delete;
  ~Ptr() { reset(); }
  void reset() {
    if (p_) p_->Release();
    p_ = nullptr;
  }
  // Takes a new reference to `p`.
  void assign(T* p) {
    // AddRef comes before reset so that assigning the pointer already held is harmless: a count of
    // 1 goes to 2 and back to 1, where the other order would drop it to 0 and destroy the object.
    if (p) p->AddRef();
    reset();
    p_ = p;
  }
  // For COM out parameters: the old reference is dropped first, then the callee writes a pointer
  // whose reference this object owns from then on.
  T** out() {
    reset();
    return &p_;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // QueryInterface has already added the reference, so the result adopts it. An empty Ptr, or an
  // interface the object doesn't have, gives an empty result.
  template <class U>
  Ptr<U> as(const IID& iid) const {
    U* u = nullptr;
    if (p_) p_->QueryInterface(iid, reinterpret_cast<void**>(&u));
    return Ptr<U>(u);
  }

 private:
  T* p_ = nullptr;
};

// A string the engine handed out (freed with CoTaskMemFree).
inline std::wstring take(LPWSTR text) {
  // The text is copied before it is freed. Null gives an empty string, and CoTaskMemFree accepts
  // null.
  std::wstring s = text ? text : L"";
  CoTaskMemFree(text);
  return s;
}

// C is one of the handler types above and can't be deduced, so the caller names it. The result
// carries the creator's reference, which the caller must Release once the handler is passed on.
template <class C, class F>
C* callback(const IID& iid, F body) {
  return new C(iid, std::move(body));
}

}  // namespace standin::test
