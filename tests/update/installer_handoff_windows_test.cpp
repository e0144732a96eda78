// The installer hand-off's effects: the installer started through the shell's
// "open" verb with the parameter text, the program's end, the temporary
// places. The "installer" is this test program in its recording role, so the
// test sees the arguments exactly as an installer would split them.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <regex>
#include <string>
#include <system_error>
#include <vector>

#include "../support/windows_child.hpp"
#include "text_windows.hpp"
#include "update/installer.hpp"
#include "update/platform.hpp"

namespace fs = std::filesystem;
using namespace ov::update;

namespace {

std::vector<std::string> recorded(const fs::path& record) {
  std::vector<std::string> lines;
  std::string text = ov::test::read_file(record), line;
  std::istringstream in(text);
  while (std::getline(in, line)) lines.push_back(line);
  return lines;
}

TEST(WindowsHandoff, TheInstallerGetsItsArgumentsThroughTheShell) {
  struct Case {
    const char* what;
    InstallRequest request;
    std::vector<std::string> arguments;
  } cases[] = {
      {"this program, no arguments", {}, {"/P", "/UPDATE", "/R", "/ARGS"}},
      {"program arguments that need quoting",
       {WindowsInstallMode::Passive, {}, true, {"--flag", "a b", "x/y", "", "C:\\dir\\", "/y", "x /S", "ação"}},
       {"/P", "/UPDATE", "/R", "/ARGS", "--flag", "a b", "x/y", "", "C:\\dir\\", "/y", "x /S", "ação"}},
      {"quiet, no restart, installer arguments",
       {WindowsInstallMode::Quiet, {"/D=C:\\Apps"}, false, {"ignored"}},
       {"/S", "/UPDATE", "/D=C:\\Apps"}},
  };
  ov::test::TempFolder folder("handoff-shell");
  auto platform = system_installer_platform();
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto record = folder.path() / ("record-" + std::to_string(n++) + ".txt");
    ov::test::ScopedVariable to(L"OSTREVIN_TEST_RECORD_TO", record.wstring());
    ov::test::ScopedVariable only(L"GTEST_FILTER", L"Recorder.*");
    const InstallerCommand command = nsis_command(ov::test::self_path(), c.request);
    platform->shell_open(command.file, command.parameters());
    ASSERT_TRUE(ov::test::wait_for_file(record));
    EXPECT_EQ(recorded(record), c.arguments);
  }
}

TEST(WindowsHandoff, AShellFailureIsTheSystemsMessageWithItsCode) {
  ov::test::TempFolder folder("handoff-missing");
  try {
    system_installer_platform()->shell_open(folder.path() / "missing-installer.exe", "/P /UPDATE");
    ADD_FAILURE() << "the shell started a missing file";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, ERROR_FILE_NOT_FOUND);
    // The system's text for the code (as the C++ library reads it from the
    // system's message table), then the code.
    EXPECT_EQ(std::string(e.what()), std::system_category().message(ERROR_FILE_NOT_FOUND) + " (os error 2)");
  }
}

// launch_installer starts the installer and ends the program with status 0 at
// once: run in a child, which must never get past it.
TEST(WindowsHandoff, LaunchingEndsTheProgramWithStatusZero) {
  ov::test::TempFolder folder("handoff-exit");
  const auto record = folder.path() / "record.txt";
  ov::test::ScopedVariable to(L"OSTREVIN_TEST_RECORD_TO", record.wstring());
  ov::test::ScopedVariable role(L"OSTREVIN_TEST_HANDOFF", L"1");
  EXPECT_EQ(ov::test::run_child(L"HandoffChild.*"), 0);
  ASSERT_TRUE(ov::test::wait_for_file(record));
  EXPECT_EQ(recorded(record), (std::vector<std::string>{"/P", "/UPDATE", "/R", "/ARGS", "--mode", "a b"}));
}

TEST(HandoffChild, LaunchesTheInstaller) {
  if (!ov::test::variable(L"OSTREVIN_TEST_HANDOFF")) GTEST_SKIP() << "only run as a child of the test above";
  SetEnvironmentVariableW(L"OSTREVIN_TEST_HANDOFF", nullptr);
  SetEnvironmentVariableW(L"GTEST_FILTER", L"Recorder.*");
  InstallRequest request;
  request.program_args = {"--mode", "a b"};
  launch_installer(InstallerKind::Nsis, ov::test::self_path(), request, *system_installer_platform());
  std::exit(3);  // not reached when the program ended
}

TEST(WindowsHandoff, TemporaryPlacesAreNewAndPrivateToThisUpdate) {
  const fs::path first = make_update_temp_dir("Ostrevin", "0.2.0");
  const fs::path second = make_update_temp_dir("Ostrevin", "0.2.0");
  EXPECT_NE(first, second);
  for (const auto& dir : {first, second}) {
    SCOPED_TRACE(dir.string());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_TRUE(std::regex_match(dir.filename().string(), std::regex("Ostrevin-0\\.2\\.0-updater-[A-Za-z0-9]{6}")));
    wchar_t temp[MAX_PATH + 1];
    GetTempPathW(MAX_PATH + 1, temp);
    EXPECT_EQ((dir.parent_path() / "").lexically_normal(), (fs::path(temp) / "").lexically_normal());
  }

  const fs::path file = first / "Ostrevin-0.2.0-installer.exe";
  const std::vector<std::uint8_t> bytes = {'M', 'Z', 0, 1, 2, 3};
  write_new_file(file, bytes);
  EXPECT_EQ(ov::test::read_file(file), std::string("MZ\0\1\2\3", 6));
  // Never over a file that is there: whatever put it there is not this update.
  const std::vector<std::uint8_t> other = {'X'};
  try {
    write_new_file(file, other);
    ADD_FAILURE() << "an existing file was replaced";
  } catch (const OsError& e) {
    EXPECT_EQ(e.code, ERROR_FILE_EXISTS);
  }
  EXPECT_EQ(ov::test::read_file(file), std::string("MZ\0\1\2\3", 6));
  fs::remove_all(first);
  fs::remove_all(second);
}

// The entries of the access list in the system's own notation,
// "(type;inheritance;rights;;;who)", sorted: wine keeps neither their order
// nor the mark that the list is the folder's own (it derives the list it
// reports from the Unix permissions it sets from the one it was given).
std::vector<std::wstring> access_entries(const fs::path& path) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  if (GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, nullptr,
                            nullptr, &descriptor) != ERROR_SUCCESS)
    return {L"(unreadable)"};
  wchar_t* text = nullptr;
  std::wstring list = L"(not convertible)";
  if (ConvertSecurityDescriptorToStringSecurityDescriptorW(descriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION,
                                                           &text, nullptr)) {
    list = text;
    LocalFree(text);
  }
  LocalFree(descriptor);
  std::vector<std::wstring> entries;
  for (std::size_t at = list.find(L'('); at != std::wstring::npos; at = list.find(L'(', at + 1))
    entries.push_back(list.substr(at, list.find(L')', at) + 1 - at));
  std::sort(entries.begin(), entries.end());
  return entries;
}

std::wstring own_user_sid() {
  HANDLE token = nullptr;
  if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return L"?";
  std::vector<BYTE> user(512);
  DWORD size = static_cast<DWORD>(user.size());
  std::wstring out = L"?";
  wchar_t* text = nullptr;
  if (GetTokenInformation(token, TokenUser, user.data(), size, &size) &&
      ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user.data())->User.Sid, &text)) {
    out = text;
    LocalFree(text);
  }
  CloseHandle(token);
  return out;
}

// No other program may place a file (a library an installer would load from
// its own folder) beside the installer: full control for this user and the
// system, and no entry for anyone else.
TEST(WindowsHandoff, TheTemporaryFolderIsThisUsersAndTheSystemsAlone) {
  const fs::path folder = make_update_temp_dir("Ostrevin", "0.2.0");
  const std::wstring user = own_user_sid();
  ASSERT_NE(user, L"?");
  std::vector<std::wstring> expected = {L"(A;OICI;FA;;;" + user + L")", L"(A;OICI;FA;;;SY)"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(access_entries(folder), expected);
  fs::remove_all(folder);
}

TEST(WindowsHandoff, TheWindowsInstallerProgramIsWhereTheCommandLooksForIt) {
  const auto root = ov::test::variable(L"SYSTEMROOT");
  ASSERT_TRUE(root.has_value());
  const InstallerCommand command = msi_command("C:\\x.msi", {}, ov::windows::to_utf8(*root));
  EXPECT_TRUE(fs::exists(fs::path(ov::windows::wide(command.file, "path")))) << command.file;
}

}  // namespace
