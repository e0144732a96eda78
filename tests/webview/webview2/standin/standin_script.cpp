// The script that drives the stand-in from outside the program under test
// (the DLL build, behind the real loader): the file named by
// OSTREVIN_STANDIN_SCRIPT, one command a line, run in order on the thread of
// the first environment, from a timer of that thread's message loop. Wait
// commands hold the script until their condition holds (20 s at most, then
// the script stops); every command's outcome goes to the log.
//
//   # a comment
//   wait-view N                   web view N exists
//   wait-source N PREFIX          its committed address starts with PREFIX
//   wait-event KIND [N]           an event of that kind finished (on view N)
//   wait-call KIND TEXT           the host made that call with TEXT in it
//   wait-file PATH                the file exists (a test writes what only
//                                 it can know, e.g. from the log)
//   sleep MS
//   message N TEXT…               the page of view N posts TEXT (a string)
//   message-json N JSON…          … or a JSON value
//   message-file N PATH           … the file's content (UTF-8) as a string
//   message-json-file N PATH      … or as a JSON value
//   resource N URI [CONTEXT]      the page loads a sub-resource (CONTEXT:
//                                 COREWEBVIEW2_WEB_RESOURCE_CONTEXT's number,
//                                 0 = all by default)
//   navigate N URI [script]       the page follows a link (or a script navigates)
//   frame-navigate N URI
//   new-window N URI
//   download N URI PATH
//   permission N URI KIND         KIND: COREWEBVIEW2_PERMISSION_KIND's number
//   basic-auth N URI
//   dialog N alert|confirm|prompt|beforeunload MESSAGE…
//   full-screen N on|off
//   render-crash N
//   browser-crash [ENVIRONMENT]
//   accelerator N VIRTUAL-KEY
//   close-request N
//   title N TEXT…
//   outcome PREFIX STATUS         what the "server" answers under PREFIX
//   network-error PREFIX ERROR    COREWEBVIEW2_WEB_ERROR_STATUS's number
//   script-result JSON…           what every ExecuteScript answers
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "standin_internal.hpp"

namespace standin {
namespace {

constexpr ULONGLONG kWaitLimitMs = 20000;

struct Script {
  std::vector<std::string> lines;
  std::size_t next = 0;
  ULONGLONG waiting_since = 0;
  ULONGLONG sleep_until = 0;
  UINT_PTR timer = 0;
};
Script* g_script = nullptr;

std::vector<std::string> words(const std::string& line, std::size_t count, std::string* rest) {
  std::istringstream in(line);
  std::vector<std::string> out;
  std::string w;
  while (out.size() < count && in >> w) out.push_back(w);
  if (rest) {
    std::getline(in, *rest);
    const auto start = rest->find_first_not_of(' ');
    *rest = start == std::string::npos ? std::string() : rest->substr(start);
  }
  return out;
}

void log_step(const std::string& line, const char* status) {
  log_line(nlohmann::json{{"script", line}, {"status", status}}.dump(-1, ' ', false,
                                                                       nlohmann::json::error_handler_t::replace));
}

bool event_finished(const std::string& kind, int view) {
  for (const auto& e : events()) {
    if (e.finished && kind == name(e.kind) && (view == 0 || e.view == view)) return true;
  }
  return false;
}

COREWEBVIEW2_SCRIPT_DIALOG_KIND dialog_kind(const std::string& word) {
  if (word == "confirm") return COREWEBVIEW2_SCRIPT_DIALOG_KIND_CONFIRM;
  if (word == "prompt") return COREWEBVIEW2_SCRIPT_DIALOG_KIND_PROMPT;
  if (word == "beforeunload") return COREWEBVIEW2_SCRIPT_DIALOG_KIND_BEFOREUNLOAD;
  return COREWEBVIEW2_SCRIPT_DIALOG_KIND_ALERT;
}

// Runs one command; answers false while a wait is not yet satisfied.
bool step(const std::string& line) {
  std::string rest;
  auto w = words(line, 1, nullptr);
  if (w.empty() || w[0][0] == '#') return true;
  const std::string& op = w[0];
  auto number = [](const std::string& s) { return std::atoi(s.c_str()); };
  if (op == "wait-view") {
    auto a = words(line, 2, nullptr);
    return a.size() == 2 && web_view(number(a[1])).has_value();
  }
  if (op == "wait-source") {
    auto a = words(line, 2, &rest);
    auto v = a.size() == 2 ? web_view(number(a[1])) : std::nullopt;
    return v && !v->documents.empty() && v->source.rfind(widen(rest), 0) == 0;
  }
  if (op == "wait-event") {
    auto a = words(line, 3, nullptr);
    return a.size() >= 2 && event_finished(a[1], a.size() == 3 ? number(a[2]) : 0);
  }
  if (op == "wait-call") {
    auto a = words(line, 2, &rest);
    if (a.size() != 2) return true;
    for (const auto& c : host_calls()) {
      if (a[1] == name(c.kind) && c.text.find(widen(rest)) != std::wstring::npos) return true;
    }
    return false;
  }
  if (op == "wait-file") {
    words(line, 1, &rest);
    return GetFileAttributesW(widen(rest).c_str()) != INVALID_FILE_ATTRIBUTES;
  }
  if (op == "sleep") {
    auto a = words(line, 2, nullptr);
    if (g_script->sleep_until == 0) g_script->sleep_until = GetTickCount64() + (a.size() == 2 ? number(a[1]) : 0);
    if (GetTickCount64() < g_script->sleep_until) return false;
    g_script->sleep_until = 0;
    return true;
  }
  auto a = words(line, 2, &rest);
  const int view = a.size() >= 2 ? number(a[1]) : 0;
  auto source = [&] {
    auto v = web_view(view);
    return v ? v->source : std::wstring();
  };
  if (op == "message") {
    page_message(view, source(), widen(rest));
  } else if (op == "message-json") {
    page_message_json(view, source(), widen(rest));
  } else if (op == "message-file" || op == "message-json-file") {
    std::ifstream in(std::filesystem::path(widen(rest)), std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    if (!in) {
      log_step(line, "cannot read the file");
    } else if (op == "message-file") {
      page_message(view, source(), widen(content.str()));
    } else {
      page_message_json(view, source(), widen(content.str()));
    }
  } else if (op == "resource") {
    auto b = words(rest, 2, nullptr);
    if (!b.empty()) {
      const int context = b.size() == 2 ? number(b[1]) : 0;
      resource_request(view, widen(b[0]), static_cast<COREWEBVIEW2_WEB_RESOURCE_CONTEXT>(context));
    }
  } else if (op == "navigate") {
    auto b = words(rest, 2, nullptr);
    if (!b.empty()) page_navigation(view, widen(b[0]), {b.size() < 2 || b[1] != "script", false, false});
  } else if (op == "frame-navigate") {
    page_navigation(view, widen(rest), {false, false, true});
  } else if (op == "new-window") {
    new_window_request(view, widen(rest));
  } else if (op == "download") {
    auto b = words(rest, 2, nullptr);
    if (b.size() == 2) download(view, widen(b[0]), widen(b[1]));
  } else if (op == "permission") {
    auto b = words(rest, 2, nullptr);
    if (b.size() == 2) permission_request(view, widen(b[0]), static_cast<COREWEBVIEW2_PERMISSION_KIND>(number(b[1])));
  } else if (op == "basic-auth") {
    basic_authentication(view, widen(rest), L"Basic realm=\"stand-in\"");
  } else if (op == "dialog") {
    std::string message;
    auto b = words(rest, 1, &message);
    if (!b.empty()) script_dialog(view, dialog_kind(b[0]), widen(message));
  } else if (op == "full-screen") {
    full_screen_element(view, rest == "on");
  } else if (op == "render-crash") {
    render_process_failed(view);
  } else if (op == "browser-crash") {
    browser_process_failed(view == 0 ? 1 : view);
  } else if (op == "accelerator") {
    accelerator_key(view, COREWEBVIEW2_KEY_EVENT_KIND_KEY_DOWN, static_cast<UINT>(number(rest)));
  } else if (op == "close-request") {
    window_close_request(view);
  } else if (op == "title") {
    document_title(view, widen(rest));
  } else if (op == "outcome") {
    auto b = words(line, 3, nullptr);
    if (b.size() == 3) set_outcome(widen(b[1]), number(b[2]));
  } else if (op == "network-error") {
    auto b = words(line, 3, nullptr);
    if (b.size() == 3) set_network_error(widen(b[1]), static_cast<COREWEBVIEW2_WEB_ERROR_STATUS>(number(b[2])));
  } else if (op == "script-result") {
    std::string json;
    words(line, 1, &json);
    const std::wstring result = widen(json);
    set_script_result([result](int, const std::wstring&) { return result; });
  } else {
    log_step(line, "unknown command");
  }
  return true;
}

void CALLBACK tick(HWND, UINT, UINT_PTR, DWORD) {
  Script& s = *g_script;
  while (s.next < s.lines.size()) {
    const std::string& line = s.lines[s.next];
    if (s.waiting_since == 0) s.waiting_since = GetTickCount64();
    if (!step(line)) {
      if (GetTickCount64() - s.waiting_since > kWaitLimitMs) {
        log_step(line, "timed out; script stopped");
        s.next = s.lines.size();
        break;
      }
      return;
    }
    log_step(line, "done");
    s.waiting_since = 0;
    ++s.next;
  }
  KillTimer(nullptr, s.timer);
  log_line("{\"script\":\"\",\"status\":\"finished\"}");
}

}  // namespace

void start_script_once(const std::shared_ptr<Dispatcher>&) {
  if (g_script) return;
  wchar_t path[MAX_PATH * 2];
  const DWORD n = GetEnvironmentVariableW(L"OSTREVIN_STANDIN_SCRIPT", path, MAX_PATH * 2);
  if (n == 0 || n >= MAX_PATH * 2) return;
  g_script = new Script();  // lives as long as the process
  std::ifstream in(std::filesystem::path(std::wstring(path, n)));
  if (!in) {
    log_line("{\"script\":\"\",\"status\":\"cannot read the script file\"}");
    return;
  }
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) g_script->lines.push_back(line);
  }
  // The thread's own timer: ticks come through its message loop.
  g_script->timer = SetTimer(nullptr, 0, 20, tick);
}

}  // namespace standin
