#pragma once
// The program's own dialog for a page's alert, confirm, prompt or leave-page
// question (the engine's own is switched off). Not modal: a page asking again
// and again must not keep the player from closing its window; the page waits
// for the answer all the same, through the event's deferral.
#include <windows.h>

#include <WebView2.h>

#include <string>

#include "names.hpp"
#include "webview/script_dialog.hpp"
#include "webview/webview2/com.hpp"

namespace ov::webview {

inline constexpr const wchar_t* kDialogClass = L"" OV_PRODUCT_NAME "Dialog";

class ScriptDialogWindow {
 public:
  ScriptDialogWindow(HWND owner, const ScriptDialogText& text, const std::wstring& default_text,
                     com::Ptr<ICoreWebView2ScriptDialogOpeningEventArgs> args,
                     com::Ptr<ICoreWebView2Deferral> deferral);
  // Answers "cancel" when still open (the page's window went first).
  ~ScriptDialogWindow();
  ScriptDialogWindow(const ScriptDialogWindow&) = delete;
  ScriptDialogWindow& operator=(const ScriptDialogWindow&) = delete;

  bool answered() const { return answered_; }
  HWND hwnd() const { return hwnd_; }
  static void register_class(HINSTANCE instance);

 private:
  static LRESULT CALLBACK procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);
  void answer(bool accepted);

  HWND hwnd_ = nullptr;
  HWND edit_ = nullptr;
  HFONT font_ = nullptr;
  HFONT heading_font_ = nullptr;
  com::Ptr<ICoreWebView2ScriptDialogOpeningEventArgs> args_;
  com::Ptr<ICoreWebView2Deferral> deferral_;
  bool answered_ = false;
};

}  // namespace ov::webview
