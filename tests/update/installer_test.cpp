/*
 * Checks how a downloaded update becomes an installer command: the format is recognised from its
 * first bytes, an archive is unpacked to find the installer inside, and the program's arguments
 * are quoted for the kind of installer found. The quoting rules are tested alone first and then as
 * parts of whole command lines. The archives are built in memory, and the extraction tests write
 * only below temporary folders. No installer is started here.
 */
#include "update/installer.hpp"

#include "../support/update_fixtures.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <gtest/gtest.h>

#include <functional>
#include <vector>

using namespace ov::update;
using namespace ov::testing;

namespace {

// The span only borrows the string's bytes. A temporary such as the result of make_zip may be
// passed straight into a call, because it lives until that call has returned.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The type decides how the link is used: with AE_IFLNK it is the symlink's target, and with
// another type a non-empty link makes the entry a hard link.
struct ZipEntry {
  std::string name;
  std::string content;
  int type = AE_IFREG;
  std::string link = {};  // symlink target or hard-link name
};

// Builds the archive in memory and passes names on as given, "../" and drive letters included,
// which the tests for refused entries rely on. The finished archive has to fit the 1 MiB buffer,
// so entries should stay small.
std::string make_zip(const std::vector<ZipEntry>& entries) {
  std::vector<char> buffer(1 << 20);
  std::size_t used = 0;
  archive* writer = archive_write_new();
  archive_write_set_format_zip(writer);
  archive_write_open_memory(writer, buffer.data(), buffer.size(), &used);
  for (const auto& e : entries) {
    archive_entry* entry = archive_entry_new();
    archive_entry_set_pathname(entry, e.name.c_str());
    archive_entry_set_filetype(entry, e.type);
    archive_entry_set_perm(entry, 0644);
    if (e.type == AE_IFLNK) archive_entry_set_symlink(entry, e.link.c_str());
    else if (!e.link.empty()) archive_entry_set_hardlink(entry, e.link.c_str());
    // The size belongs to the entry's header, so it is set before the header is written and the
    // content follows.
    archive_entry_set_size(entry, static_cast<la_int64_t>(e.content.size()));
    archive_write_header(writer, entry);
    if (!e.content.empty()) archive_write_data(writer, e.content.data(), e.content.size());
    archive_entry_free(entry);
  }
  // Closing writes the zip's directory at the end of the archive, so the byte count is complete
  // only after this.
  archive_write_close(writer);
  archive_write_free(writer);
  return std::string(buffer.data(), used);
}

// The names of `dir`'s entries in the order the file system lists them.
std::vector<std::string> listing(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) names.push_back(entry.path().filename().string());
  return names;
}

// Counts folders as well as files, at any depth, but not the starting folder itself.
std::size_t count_files(const std::filesystem::path& dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::recursive_directory_iterator(dir)) ++n;
  return n;
}

}  // namespace

// An argument is quoted when it is empty, holds a space or tab, or begins with "/". Backslashes
// are doubled only where a quote follows, the closing one included: "C:\dir with space\" ends in
// two backslashes inside its quotes, while "C:\nospace\" needs no quotes and stays as it is.
TEST(InstallerArguments, NsisEscaping) {
  struct Case {
    const char* argument;
    const char* expected;
  } cases[] = {
      {"plain", "plain"},
      {"", "\"\""},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"/flag", "\"/flag\""},
      {"say\"hi", "say\\\"hi"},
      {"back\\\"quote", "back\\\\\\\"quote"},
      {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
      {"C:\\nospace\\", "C:\\nospace\\"},
      {"C:\\a\\b", "C:\\a\\b"},
      {"a \"b\" c", "\"a \\\"b\\\" c\""},
      {"caf\xc3\xa9", "caf\xc3\xa9"},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_nsis_argument(c.argument), c.expected) << c.argument;
}

// The result is placed inside the quoted LAUNCHAPPARGS property, so each quote of the program's
// command line is written twice, and a quote within an argument becomes four. For an argument that
// begins with "-" and has "=", only the part after the first "=" is quoted: "-key=a=b c" keeps
// "-key=" outside. Without the dash, as in "x=a b", the whole argument is quoted. A tab alone does
// not call for quotes here, unlike for NSIS.
TEST(InstallerArguments, WindowsInstallerPropertyEscaping) {
  struct Case {
    const char* argument;
    const char* expected;
  } cases[] = {
      {"", "\"\"\"\""},
      {"plain", "plain"},
      {"tab\tonly", "tab\tonly"},
      {"two words", "\"\"two words\"\""},
      {"say\"hi", "\"\"say\"\"\"\"hi\"\""},
      {"-key=a b", "-key=\"\"a b\"\""},
      {"-key=a=b c", "-key=\"\"a=b c\"\""},
      {"-k ey", "\"\"-k ey\"\""},
      {"x=a b", "\"\"x=a b\"\""},
      {"-k=\"v\"", "-k=\"\"\"\"\"\"v\"\"\"\"\"\""},
      // Backslashes stay as they are, except right before a quote, where the
      // program's own splitting would read them as escaping it.
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"\"C:\\my dir\\\\\"\""},
      {"-d=C:\\a b\\", "-d=\"\"C:\\a b\\\\\"\""},
      {"a\\\"b c", "\"\"a\\\\\"\"\"\"b c\"\""},
      {"a\\b c", "\"\"a\\b c\"\""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_msi_property_argument(c.argument), c.expected) << c.argument;
}

TEST(InstallerArguments, CommandLinesPerModeAndRestartFlag) {
  using M = WindowsInstallMode;
  // The installer's own arguments come last for NSIS but before AUTOLAUNCHAPP for the Windows
  // Installer. BasicUi gets neither a mode switch nor /R from NSIS, even when a restart is wanted.
  // Without a restart the program's arguments are dropped from both command lines.
  struct Case {
    M mode;
    bool restart;
    std::vector<std::string> program_args;
    std::vector<std::string> installer_args;
    const char* nsis;
    const char* msi;
  } cases[] = {
      {M::Passive, true, {}, {}, "/P /UPDATE /R /ARGS",
       "/i \"C:\\T\\a.msi\" /passive /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\""},
      {M::Quiet, true, {"--x", "a b"}, {}, "/S /UPDATE /R /ARGS --x \"a b\"",
       "/i \"C:\\T\\a.msi\" /quiet /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"--x \"\"a b\"\"\""},
      {M::BasicUi, true, {"/y"}, {}, "/UPDATE /ARGS \"/y\"",
       "/i \"C:\\T\\a.msi\" /qb+ /promptrestart AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"/y\""},
      {M::Passive, false, {"ignored"}, {"/D=C:\\x"}, "/P /UPDATE /D=C:\\x",
       "/i \"C:\\T\\a.msi\" /passive /promptrestart /D=C:\\x"},
      {M::BasicUi, false, {}, {}, "/UPDATE", "/i \"C:\\T\\a.msi\" /qb+ /promptrestart"},
      {M::Quiet, true, {""}, {"EXTRA=1"}, "/S /UPDATE /R /ARGS \"\" EXTRA=1",
       "/i \"C:\\T\\a.msi\" /quiet /promptrestart EXTRA=1 AUTOLAUNCHAPP=True LAUNCHAPPARGS=\"\"\"\"\"\""},
  };
  for (const auto& c : cases) {
    InstallRequest request{c.mode, c.installer_args, c.restart, c.program_args};
    const auto nsis = nsis_command("C:\\T\\a.exe", request);
    EXPECT_EQ(nsis.file, "C:\\T\\a.exe");
    EXPECT_EQ(nsis.parameters(), c.nsis);
    // The Windows folder is passed in, so the full path to msiexec.exe can be checked on any
    // system. Without one the command falls back to the bare program name.
    const auto msi = msi_command("C:\\T\\a.msi", request, std::string("C:\\Windows"));
    EXPECT_EQ(msi.file, "C:\\Windows\\System32\\msiexec.exe");
    EXPECT_EQ(msi.parameters(), c.msi);
  }
  EXPECT_EQ(msi_command("a.msi", {}, std::nullopt).file, "msiexec.exe");
}

// The NSIS installer takes its own switches from anywhere in its command
// line, quoted words included: an argument that would carry one there is
// refused, one that only looks like it passes.
TEST(InstallerArguments, NsisRefusesWhatTheInstallerWouldReadAsItsOwn) {
  const char* const kQuote = "it holds a double quote (\"), which the installer would read as the end of the argument";
  const char* const kSwitch =
      "it begins with \"/\" and holds a space, which the installer would read as one of its own switches";
  // Only a space after a leading "/" is refused: "/S x" fails, while "/S" alone and "/S" followed
  // by a tab pass. A double quote is refused wherever it stands, although escape_nsis_argument
  // could escape it.
  struct Case {
    const char* argument;
    const char* fault;  // nullptr: passed on
  } cases[] = {
      {"x\" /S \"y", kQuote},
      {"x\" /D=C:\\elsewhere", kQuote},
      {"say \"hi\"", kQuote},
      {"say\"hi", kQuote},
      {"\"", kQuote},
      {"/S x", kSwitch},
      {"/NCRC now", kSwitch},
      {"/S", nullptr},
      {"/y", nullptr},
      {"x /S", nullptr},
      {"a b/c", nullptr},
      {"/S\tx", nullptr},
      {"--flag", nullptr},
      {"", nullptr},
      {"C:\\dir with space\\", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.argument);
    // The argument under test comes second, which shows that the check goes beyond the first one.
    InstallRequest request{WindowsInstallMode::Passive, {}, true, {"--before", c.argument}};
    if (c.fault) {
      // The message repeats the argument between backticks and tells the user how to go on, so it
      // is compared in full.
      const std::string refusal = "the update cannot be handed to its installer with this program's argument `" +
                                  std::string(c.argument) + "`: " + c.fault +
                                  "; start the program without it to update";
      // The argument alone, and among the program's arguments on their way
      // to the installer.
      for (const auto& check : std::vector<std::function<void()>>{
               [&] { check_nsis_argument(c.argument); }, [&] { nsis_command("C:\\T\\a.exe", request); }}) {
        try {
          check();
          ADD_FAILURE() << "handed over";
        } catch (const UpdateError& e) {
          EXPECT_EQ(std::string(e.what()), refusal);
        }
      }
    } else {
      EXPECT_NO_THROW(check_nsis_argument(c.argument));
      EXPECT_NO_THROW(nsis_command("C:\\T\\a.exe", request));
    }
    // Without a restart the program's arguments go nowhere; the Windows
    // Installer package takes each of them as it is.
    request.restart_after_install = false;
    EXPECT_EQ(nsis_command("C:\\T\\a.exe", request).parameters(), "/P /UPDATE");
    request.restart_after_install = true;
    EXPECT_NO_THROW(msi_command("C:\\T\\a.msi", request, std::nullopt));
  }
}

// The whole signature has to be there: two bytes are enough for "MZ", a zip needs four and the
// Windows Installer format eight, so seven of those eight give no format. "PK" alone does not make
// a zip, as the row with 01 02 after it shows.
TEST(InstallerFormat, RecognisedByTheFirstBytes) {
  struct Case {
    std::string bytes;
    std::optional<InstallerFormat> format;
  } cases[] = {
      {std::string("PK\x03\x04rest", 8), InstallerFormat::Zip},
      {std::string("PK\x05\x06", 4), InstallerFormat::Zip},
      {std::string("PK\x07\x08", 4), InstallerFormat::Zip},
      {std::string("PK00PK\x03\x04", 8), InstallerFormat::Zip},
      {std::string("PK\x03", 3), std::nullopt},
      {std::string("PK\x01\x02", 4), std::nullopt},
      {"MZ", InstallerFormat::Nsis},
      {"MZ\x90", InstallerFormat::Nsis},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1", 8), InstallerFormat::Msi},
      {std::string("\xD0\xCF\x11\xE0\xA1\xB1\x1A", 7), std::nullopt},
      {"M", std::nullopt},
      {"", std::nullopt},
      {"!<arch>\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_installer_format(bytes_of(c.bytes)), c.format) << c.bytes;
}

TEST(InstallerArchive, TakesTheFirstInstallerInListingOrder) {
  TempDir dir;
  const std::string zip = make_zip({{"readme.txt", "hello"},
                                    {"Ostrevin_0.2.0_x64_en-US.msi", "msi bytes"},
                                    {"Ostrevin_0.2.0_x64-setup.exe", "MZ exe bytes"},
                                    {"sub/", "", AE_IFDIR},
                                    {"sub/inner.exe", "MZ"}});
  // Everything is unpacked, not just the installer, and folders inside the archive are kept.
  const auto extracted = extract_installer_archive(bytes_of(zip), dir.path());
  EXPECT_EQ(read_file(dir / "readme.txt"), "hello");
  EXPECT_EQ(read_file(dir / "sub/inner.exe"), "MZ");

  // The file system decides the listing order, so the expected installer cannot be a fixed name.
  // The test repeats the search on the same folder and takes the first match at its top level,
  // which leaves sub/inner.exe out.
  std::string first;
  for (const auto& name : listing(dir.path())) {
    if (name.ends_with(".exe") || name.ends_with(".msi")) {
      first = name;
      break;
    }
  }
  ASSERT_FALSE(first.empty());
  EXPECT_EQ(extracted.path, dir / first);
  // The kind follows from the file's extension: the .msi entry holds plain text without any
  // signature and still counts as a Windows Installer package.
  EXPECT_EQ(extracted.kind, first.ends_with(".exe") ? InstallerKind::Nsis : InstallerKind::Msi);
}

// The extension has to be in lower case and at the very end of the name, and a folder called
// dir.exe is no installer. An empty archive gives the same error as one without a match.
TEST(InstallerArchive, WithoutAnInstallerOrDamagedFails) {
  struct Case {
    std::string archive;
    const char* message;  // exact, or empty for "any archive reader message"
  } cases[] = {
      {make_zip({{"readme.txt", "x"}, {"setup.EXE", "x"}, {"setup.exe.txt", "x"}, {"dir.exe/", "", AE_IFDIR}}),
       "binary for the current target not found in the archive"},
      {make_zip({}), "binary for the current target not found in the archive"},
      {std::string("PK\x03\x04 truncated nonsense", 24), ""},
  };
  for (const auto& c : cases) {
    TempDir dir;
    try {
      extract_installer_archive(bytes_of(c.archive), dir.path());
      ADD_FAILURE() << "extracted";
    } catch (const UpdateError& e) {
      // The text for a damaged archive comes from the archive reader, so only its presence is
      // checked.
      if (*c.message) EXPECT_STREQ(e.what(), c.message);
      else EXPECT_STRNE(e.what(), "");
    }
  }
}

TEST(InstallerArchive, EntriesThatWouldLeaveTheDirectoryAreRefusedBeforeAnyWrite) {
  // A harmless setup.exe comes first in each archive. Code that checked names while unpacking
  // would already have written it when it met the bad entry, so the names have to be checked
  // before the first write. The last archive goes through a symlink: escape.exe points to /etc,
  // and the next entry would be written below it.
  const std::vector<std::vector<ZipEntry>> hostile = {
      {{"setup.exe", "MZ"}, {"../escape.exe", "MZ"}},
      {{"setup.exe", "MZ"}, {"sub/../../escape.exe", "MZ"}},
      {{"setup.exe", "MZ"}, {"..\\escape.exe", "MZ"}},
      {{"setup.exe", "MZ"}, {"/tmp/ov-absolute-escape.exe", "MZ"}},
      {{"setup.exe", "MZ"}, {"C:\\Windows\\escape.exe", "MZ"}},
      {{"setup.exe", "MZ"}, {"escape.exe", "", AE_IFLNK, "/etc"}, {"escape.exe/passwd", "MZ"}},
  };
  for (const auto& entries : hostile) {
    SCOPED_TRACE(entries[1].name);
    TempDir outer;
    // Extraction goes one level below the temporary folder, so a file that climbed out with "../"
    // would land in outer and be counted.
    const auto dir = outer / "extract";
    std::filesystem::create_directory(dir);
    try {
      extract_installer_archive(bytes_of(make_zip(entries)), dir);
      ADD_FAILURE() << "extracted";
    } catch (const UpdateError& e) {
      // The error has to name the refused entry; each of the bad names contains "escape.exe".
      EXPECT_NE(std::string(e.what()).find("escape.exe"), std::string::npos) << e.what();
    }
    EXPECT_EQ(count_files(outer.path()), 1u);  // only the empty directory itself
    // An absolute path would end outside the counted folder, so it needs its own check.
    EXPECT_FALSE(std::filesystem::exists("/tmp/ov-absolute-escape.exe"));
  }
}
