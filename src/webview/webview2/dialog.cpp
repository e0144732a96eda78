#include "webview/webview2/dialog.hpp"

#include <algorithm>

#include "text_windows.hpp"

namespace ov::webview {
namespace {

std::wstring wide_text(const std::string& text) { return windows::to_wide(text).value_or(L""); }

int scaled(int logical, UINT dpi) { return MulDiv(logical, static_cast<int>(dpi), 96); }

}  // namespace

void ScriptDialogWindow::register_class(HINSTANCE instance) {
  WNDCLASSEXW dialog{};
  dialog.cbSize = sizeof(dialog);
  dialog.lpfnWndProc = procedure;
  dialog.hInstance = instance;
  dialog.hIcon = LoadIconW(instance, MAKEINTRESOURCEW(32512));
  dialog.hCursor = LoadCursorW(nullptr, MAKEINTRESOURCEW(32512));
  dialog.hbrBackground = reinterpret_cast<HBRUSH>(COLOR_BTNFACE + 1);
  dialog.lpszClassName = kDialogClass;
  RegisterClassExW(&dialog);
}

ScriptDialogWindow::ScriptDialogWindow(HWND owner, const ScriptDialogText& text, const std::wstring& default_text,
                                       com::Ptr<ICoreWebView2ScriptDialogOpeningEventArgs> args,
                                       com::Ptr<ICoreWebView2Deferral> deferral)
    : args_(std::move(args)), deferral_(std::move(deferral)) {
  const UINT dpi = GetDpiForWindow(owner) ? GetDpiForWindow(owner) : 96;
  NONCLIENTMETRICSW metrics{};
  metrics.cbSize = sizeof(metrics);
  if (!SystemParametersInfoForDpi(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0, dpi) &&
      SystemParametersInfoW(SPI_GETNONCLIENTMETRICS, sizeof(metrics), &metrics, 0))
    metrics.lfMessageFont.lfHeight = MulDiv(metrics.lfMessageFont.lfHeight, static_cast<int>(dpi), 96);
  font_ = CreateFontIndirectW(&metrics.lfMessageFont);
  LOGFONTW bold = metrics.lfMessageFont;
  bold.lfWeight = FW_SEMIBOLD;
  bold.lfHeight = bold.lfHeight * 5 / 4;
  heading_font_ = CreateFontIndirectW(&bold);

  const int margin = scaled(16, dpi), gap = scaled(10, dpi);
  const int width = scaled(440, dpi), inner = width - 2 * margin;
  const int button_width = scaled(88, dpi), button_height = scaled(28, dpi);
  const std::wstring heading = wide_text(text.heading), message = wide_text(text.message);

  // Text heights as the fonts lay them out at this width.
  HDC dc = GetDC(owner);
  auto height_of = [&](const std::wstring& s, HFONT font) {
    RECT box{0, 0, inner, 0};
    HGDIOBJ old = SelectObject(dc, font);
    DrawTextW(dc, s.empty() ? L" " : s.c_str(), -1, &box, DT_CALCRECT | DT_WORDBREAK | DT_NOPREFIX | DT_EDITCONTROL);
    SelectObject(dc, old);
    return static_cast<int>(box.bottom);
  };
  const int heading_height = height_of(heading, heading_font_);
  const int message_height = std::min(height_of(message, font_), scaled(360, dpi));
  ReleaseDC(owner, dc);

  int y = margin;
  const int heading_y = y;
  y += heading_height + gap;
  const int message_y = y;
  y += message_height + gap;
  const int edit_y = y;
  if (text.text_field) y += button_height + gap;
  const int buttons_y = y;
  y += button_height + margin;

  RECT frame{0, 0, width, y};
  const DWORD style = WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_CLIPCHILDREN;
  AdjustWindowRectExForDpi(&frame, style, FALSE, WS_EX_DLGMODALFRAME, dpi);
  RECT parent{};
  GetWindowRect(owner, &parent);
  const int outer_width = frame.right - frame.left, outer_height = frame.bottom - frame.top;
  const int x = parent.left + (parent.right - parent.left - outer_width) / 2;
  const int top = parent.top + std::max(0L, (parent.bottom - parent.top - outer_height) / 3);

  const HINSTANCE instance = GetModuleHandleW(nullptr);
  hwnd_ = CreateWindowExW(WS_EX_DLGMODALFRAME | WS_EX_CONTROLPARENT, kDialogClass, wide_text(text.title).c_str(),
                          style, x, top, outer_width, outer_height, owner, nullptr, instance, this);
  if (!hwnd_) {
    answer(false);
    return;
  }
  auto child = [&](const wchar_t* cls, const std::wstring& caption, DWORD extra, int cx, int cy, int w, int h,
                   int id, HFONT font) {
    HWND control = CreateWindowExW(0, cls, caption.c_str(), WS_CHILD | WS_VISIBLE | extra, cx, cy, w, h, hwnd_,
                                   reinterpret_cast<HMENU>(static_cast<INT_PTR>(id)), instance, nullptr);
    SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    return control;
  };
  child(L"STATIC", heading, SS_NOPREFIX | SS_EDITCONTROL, margin, heading_y, inner, heading_height, -1,
        heading_font_);
  child(L"STATIC", message, SS_NOPREFIX | SS_EDITCONTROL, margin, message_y, inner, message_height, -1, font_);
  if (text.text_field)
    edit_ = child(L"EDIT", default_text, WS_BORDER | WS_TABSTOP | ES_AUTOHSCROLL, margin, edit_y, inner,
                  button_height, 100, font_);
  int right = margin + inner;
  // The accepting button sits rightmost, as on this system's own dialogs.
  if (!text.cancel.empty()) {
    child(L"BUTTON", wide_text(text.cancel), WS_TABSTOP | BS_PUSHBUTTON, right - button_width, buttons_y,
          button_width, button_height, IDCANCEL, font_);
    right -= button_width + gap;
  }
  child(L"BUTTON", wide_text(text.accept), WS_TABSTOP | BS_DEFPUSHBUTTON, right - button_width, buttons_y,
        button_width, button_height, IDOK, font_);
  ShowWindow(hwnd_, SW_SHOW);
  SetForegroundWindow(hwnd_);
  SetFocus(edit_ ? edit_ : GetDlgItem(hwnd_, IDOK));
}

ScriptDialogWindow::~ScriptDialogWindow() {
  answer(false);
  if (hwnd_) {
    SetWindowLongPtrW(hwnd_, GWLP_USERDATA, 0);
    DestroyWindow(hwnd_);
  }
  if (font_) DeleteObject(font_);
  if (heading_font_) DeleteObject(heading_font_);
}

void ScriptDialogWindow::answer(bool accepted) {
  if (answered_) return;
  answered_ = true;
  if (accepted && args_) {
    if (edit_) {
      const int length = GetWindowTextLengthW(edit_);
      std::wstring value(static_cast<std::size_t>(length) + 1, L'\0');
      GetWindowTextW(edit_, value.data(), length + 1);
      value.resize(static_cast<std::size_t>(length));
      args_->put_ResultText(value.c_str());
    }
    args_->Accept();
  }
  // A cancelled prompt answers null, a cancelled question false.
  if (deferral_) deferral_->Complete();
  deferral_.reset();
  args_.reset();
  if (hwnd_) ShowWindow(hwnd_, SW_HIDE);
}

LRESULT CALLBACK ScriptDialogWindow::procedure(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam) {
  auto* self = reinterpret_cast<ScriptDialogWindow*>(GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (message == WM_NCCREATE) {
    self = static_cast<ScriptDialogWindow*>(reinterpret_cast<CREATESTRUCTW*>(lparam)->lpCreateParams);
    SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(self));
  }
  if (self) {
    switch (message) {
      case WM_COMMAND:
        if (LOWORD(wparam) == IDOK || LOWORD(wparam) == IDCANCEL) {
          self->answer(LOWORD(wparam) == IDOK);
          return 0;
        }
        break;
      case WM_CLOSE:
        self->answer(false);
        return 0;
      case WM_DESTROY:
        // The page's window went first, taking this one with it.
        self->edit_ = nullptr;
        self->answer(false);
        break;
      case WM_NCDESTROY:
        self->hwnd_ = nullptr;
        SetWindowLongPtrW(hwnd, GWLP_USERDATA, 0);
        break;
      default:
        break;
    }
  }
  return DefWindowProcW(hwnd, message, wparam, lparam);
}

}  // namespace ov::webview
