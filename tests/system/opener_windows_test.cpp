// The URL opener through the shell's "open" verb. The schemes' handlers are
// registered for the current user (HKCU\Software\Classes, over the system's
// defaults, or the machine's where the shell reads only those) as this test
// program in its recording role, so no browser starts and the test sees
// exactly what the handler got. The old commands are put back afterwards.
#include <windows.h>
#include <shlwapi.h>

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "bridge/command.hpp"
#include "../support/windows_child.hpp"
#include "system/opener.hpp"
#include "text_windows.hpp"

namespace {

// Points the schemes' "open" command at this program, for the user
// (HKCU\Software\Classes) or, where the shell reads only the machine's
// classes (wine), for the machine; old commands are put back afterwards.
// ready() says whether the shell now really picks this program, so that a
// test never hands an address to a real browser.
class ShellHandlers {
 public:
  explicit ShellHandlers(std::vector<std::wstring> schemes) : schemes_(std::move(schemes)) {
    command_ = L"\"" + ov::test::self_path().wstring() + L"\" \"%1\"";
    for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
      for (const auto& scheme : schemes_) set(root, scheme);
      if (ready()) return;
    }
  }
  ~ShellHandlers() {
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
      if (it->old)
        RegSetKeyValueW(it->root, it->key.c_str(), nullptr, REG_SZ, it->old->c_str(),
                        static_cast<DWORD>((it->old->size() + 1) * sizeof(wchar_t)));
      else
        RegDeleteKeyValueW(it->root, it->key.c_str(), nullptr);
    }
  }
  bool ready() const {
    for (const auto& scheme : schemes_) {
      wchar_t found[2048];
      DWORD size = 2048;
      if (AssocQueryStringW(ASSOCF_NONE, ASSOCSTR_COMMAND, scheme.c_str(), L"open", found, &size) != S_OK ||
          std::wstring(found) != command_)
        return false;
    }
    return true;
  }

 private:
  struct Saved {
    HKEY root;
    std::wstring key;
    std::optional<std::wstring> old;
  };
  void set(HKEY root, const std::wstring& scheme) {
    const std::wstring key = L"Software\\Classes\\" + scheme + L"\\shell\\open\\command";
    wchar_t old[2048];
    DWORD size = sizeof old;
    Saved saved{root, key, std::nullopt};
    if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, old, &size) == ERROR_SUCCESS) saved.old = old;
    if (RegSetKeyValueW(root, key.c_str(), nullptr, REG_SZ, command_.c_str(),
                        static_cast<DWORD>((command_.size() + 1) * sizeof(wchar_t))) == ERROR_SUCCESS)
      saved_.push_back(std::move(saved));
  }

  std::vector<std::wstring> schemes_;
  std::wstring command_;
  std::vector<Saved> saved_;
};

ov::bridge::Json open(const std::string& url) {
  return ov::host::open_url({{"url", url}}, ov::host::launch_with_default_handler);
}

TEST(WindowsOpener, AllowedAddressesReachTheirHandlerUnchanged) {
  ShellHandlers handlers({L"http", L"https", L"mailto", L"tel"});
  if (!handlers.ready()) GTEST_SKIP() << "the schemes' handlers cannot be pointed at the test here";
  ov::test::TempFolder folder("opener");
  const char* const urls[] = {
      "https://play.ostrevin.example/premium?from=launcher&x=a%20b",
      "http://127.0.0.1:8443/path",
      "https://example.com/ação",
      "mailto:suporte@ostrevin.example?subject=Olá",
      "tel:+55-11-5555-0100",
  };
  int n = 0;
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    const auto record = folder.path() / ("record-" + std::to_string(n++) + ".txt");
    ov::test::ScopedVariable to(L"OSTREVIN_TEST_RECORD_TO", record.wstring());
    ov::test::ScopedVariable only(L"GTEST_FILTER", L"Recorder.*");
    EXPECT_EQ(open(url), nullptr);
    ASSERT_TRUE(ov::test::wait_for_file(record));
    EXPECT_EQ(ov::test::read_file(record), std::string(url) + "\n");
  }
}

TEST(WindowsOpener, RefusedAddressesNeverReachTheShell) {
  ShellHandlers handlers({L"file", L"ftp", L"javascript", L"ostrevin"});
  if (!handlers.ready()) GTEST_SKIP() << "the schemes' handlers cannot be pointed at the test here";
  ov::test::TempFolder folder("opener-refused");
  const auto record = folder.path() / "record.txt";
  ov::test::ScopedVariable to(L"OSTREVIN_TEST_RECORD_TO", record.wstring());
  ov::test::ScopedVariable only(L"GTEST_FILTER", L"Recorder.*");
  for (const char* url : {"file:///C:/windows/win.ini", "ftp://example.com/", "javascript:alert(1)",
                          "ostrevin://localhost/index.html", "C:\\windows\\notepad.exe"}) {
    SCOPED_TRACE(url);
    EXPECT_THROW(open(url), ov::bridge::CommandError);
  }
  Sleep(500);
  EXPECT_FALSE(std::filesystem::exists(record));
}

TEST(WindowsOpener, AnAddressWithoutHandlerFailsWithTheSystemsText) {
  try {
    ov::host::launch_with_default_handler("ostrevin-test-no-handler:x");
    ADD_FAILURE() << "the shell opened it";
  } catch (const ov::bridge::CommandError& e) {
    EXPECT_STRNE(e.what(), "");
  }
}

}  // namespace
