/*
 * Recognises a downloaded installer by its leading bytes, unpacks a zip to find the installer
 * inside, and starts it with arguments built for NSIS or MSI. Extraction reads the archive twice,
 * so that entry names and types are judged before the first write. The command builders quote the
 * program's own arguments so that they survive the installer's parsing and the restart, and pass
 * the caller's installer arguments through as they are. Launching builds the whole command first,
 * so an argument that is refused throws before anything is started.
 */
#include "update/installer.hpp"

#include "update/archive_handles.hpp"

#include <archive.h>
#include <archive_entry.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace ov::update {
namespace {

std::string archive_message(archive* a) { return archive_error(a, "the archive could not be read"); }

// Only the zip format is enabled, so libarchive reports other formats as errors. It reads straight
// from the caller's memory, so `bytes` must outlive the reader.
void open_zip(ReadArchive& reader, std::span<const std::uint8_t> bytes) {
  if (!reader) throw UpdateError("out of memory");
  archive_read_support_format_zip(reader.get());
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    throw UpdateError(archive_message(reader.get()));
}

// Entry names may use either separator: an archive made on Windows means "\" as one.
bool stays_inside(std::string_view name) {
  if (name.empty()) return false;
  // Joining a path with an absolute one drops the left side, so such a name would replace the
  // target directory instead of landing under it.
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':') return false;  // "C:…"
  // Whole parts are compared: "a\..\b" is refused, while "a..b" passes. A trailing separator, as
  // in "dir/", leaves an empty last part, which is harmless.
  std::size_t start = 0;
  while (start <= name.size()) {
    const std::size_t end = name.find_first_of("/\\", start);
    const std::string_view part = name.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (part == "..") return false;
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return true;
}

// Run on each entry in both passes. A missing path name becomes an empty one, which stays_inside
// refuses, so callers may use the path name without a null check afterwards.
void check_entry(archive_entry* entry) {
  const char* raw = archive_entry_pathname(entry);
  const std::string name = raw ? raw : "";
  const auto type = archive_entry_filetype(entry);
  // A hard link is marked by its target, not by its file type, so the type alone would not reveal
  // it.
  if (archive_entry_hardlink(entry) || archive_entry_symlink(entry) || type == AE_IFLNK)
    throw UpdateError("the update archive holds a link (`" + name + "`), which is not allowed");
  if (type != AE_IFREG && type != AE_IFDIR)
    throw UpdateError("the update archive holds `" + name + "`, which is neither a file nor a directory");
  if (!stays_inside(name))
    throw UpdateError("the update archive entry `" + name + "` would be written outside its directory");
}

}  // namespace

// Looks at the prefix only, with the size tested before any byte is read; input that is too short
// gives nullopt. A match does not prove the rest is intact: a damaged zip fails later, in
// extraction.
std::optional<InstallerFormat> detect_installer_format(std::span<const std::uint8_t> b) {
  if (b.size() >= 4 && b[0] == 'P' && b[1] == 'K' &&
      ((b[2] == 3 && b[3] == 4) || (b[2] == 5 && b[3] == 6) || (b[2] == 7 && b[3] == 8)))
    return InstallerFormat::Zip;
  if (b.size() >= 8 && b[0] == 'P' && b[1] == 'K' && b[2] == '0' && b[3] == '0' && b[4] == 'P' && b[5] == 'K' &&
      b[6] == 3 && b[7] == 4)
    return InstallerFormat::Zip;
  if (b.size() >= 2 && b[0] == 'M' && b[1] == 'Z') return InstallerFormat::Nsis;
  static const std::uint8_t kCompoundFile[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
  if (b.size() >= 8 && std::memcmp(b.data(), kCompoundFile, 8) == 0) return InstallerFormat::Msi;
  return std::nullopt;
}

ExtractedInstaller extract_installer_archive(std::span<const std::uint8_t> bytes, const std::filesystem::path& directory) {
  // First pass: refuse the archive before writing anything if any entry could
  // escape the directory.
  {
    ReadArchive reader(archive_read_new());
    open_zip(reader, bytes);
    archive_entry* entry = nullptr;
    int rc;
    // A warning still yields a usable entry, so the loop goes on; it ends at the end of the
    // archive or at an error, told apart below.
    while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
      check_entry(entry);
      archive_read_data_skip(reader.get());
    }
    if (rc != ARCHIVE_EOF) throw UpdateError(archive_message(reader.get()));
  }

  // A libarchive reader runs forward only, so the second pass needs a new one over the same bytes.
  ReadArchive reader(archive_read_new());
  open_zip(reader, bytes);
  WriteArchive writer(archive_write_disk_new());
  if (!writer) throw UpdateError("out of memory");
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_SECURE_NODOTDOT | ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_entry* entry = nullptr;
  int rc;
  while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    check_entry(entry);
    std::string name = archive_entry_pathname(entry);
    // stays_inside took "\" as a separator, so the written path must too: "bin\app.exe" becomes
    // "bin/app.exe" on every system, not one file with a backslash in its name.
    for (char& c : name) {
      if (c == '\\') c = '/';
    }
    const std::string target = (directory / name).string();
    archive_entry_set_pathname(entry, target.c_str());
    // The archive's own modes are dropped: only the current user gets access, and directories keep
    // the execute bit needed to create files in them.
    archive_entry_set_perm(entry, archive_entry_filetype(entry) == AE_IFDIR ? 0700 : 0600);
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) throw UpdateError(archive_message(writer.get()));
    const void* block;
    std::size_t size;
    la_int64_t offset;
    int data_rc;
    while ((data_rc = archive_read_data_block(reader.get(), &block, &size, &offset)) == ARCHIVE_OK) {
      // Stricter than the header loop: libarchive's warnings are below ARCHIVE_OK, so a warning
      // while writing also stops the extraction. Entries already written stay in the directory.
      if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_OK)
        throw UpdateError(archive_message(writer.get()));
    }
    if (data_rc != ARCHIVE_EOF) throw UpdateError(archive_message(reader.get()));
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_OK) throw UpdateError(archive_message(writer.get()));
  }
  if (rc != ARCHIVE_EOF) throw UpdateError(archive_message(reader.get()));
  // Closing applies work libarchive put off, such as directory modes, so it can still fail and has
  // to be checked.
  if (archive_write_close(writer.get()) != ARCHIVE_OK) throw UpdateError(archive_message(writer.get()));

  std::error_code ec;
  // Only the top level is searched, and the first .exe or .msi met wins. The iteration order is
  // unspecified, so an archive should hold just one.
  for (const auto& item : std::filesystem::directory_iterator(directory, ec)) {
    if (!item.is_regular_file(ec)) continue;
    const auto extension = item.path().extension();
    if (extension == ".exe") return {item.path(), InstallerKind::Nsis};
    if (extension == ".msi") return {item.path(), InstallerKind::Msi};
  }
  if (ec) throw OsError(ec.value());
  throw UpdateError("binary for the current target not found in the archive");
}

// Quotes by the C runtime's rules, where backslashes count only before a quote. Empty arguments
// need the quotes to exist at all.
std::string escape_nsis_argument(std::string_view argument) {
  const bool enclose = argument.empty() || argument.find_first_of(" \t/") != std::string_view::npos;
  std::string out;
  if (enclose) out += '"';
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
    } else {
      // The run of backslashes is already in `out`, so adding one more than its length doubles it
      // and escapes the quote: a\"b becomes a\\\"b.
      if (c == '"') out.append(backslashes + 1, '\\');
      backslashes = 0;
    }
    out += c;
  }
  if (enclose) {
    // Doubled so that the closing quote still closes: "a b\" would otherwise run on into the next
    // argument, so it becomes "a b\\".
    out.append(backslashes, '\\');
    out += '"';
  }
  return out;
}

// The property's quotes reach the started program as plain quotes, and it
// splits its command line by the C runtime's rules, where backslashes before a
// quote escape it. So backslashes directly before a quote (one in the
// argument, or the closing one added here) are doubled, as on any Windows
// command line; otherwise "C:\my dir\" would swallow the next argument.
std::string escape_msi_property_argument(std::string_view argument) {
  // Inside the quoted property two quotes stand for one, so these four arrive as "", an empty
  // argument.
  if (argument.empty()) return "\"\"\"\"";
  if (argument.find_first_of(" \"") == std::string_view::npos) return std::string(argument);
  std::string quoted;
  std::size_t backslashes = 0;
  for (char c : argument) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    // Backslashes are held back until the next character shows whether they precede a quote;
    // elsewhere they go out unchanged.
    quoted.append(c == '"' ? backslashes * 2 : backslashes, '\\');
    backslashes = 0;
    if (c == '"') quoted += "\"\"\"\"";
    else quoted += c;
  }
  quoted.append(backslashes * 2, '\\');  // before the closing quote
  // For an option with a value only the value is quoted: --name=a b becomes --name=""a b"", while
  // a plain a b becomes ""a b"".
  const auto equals = quoted.find('=');
  if (quoted.front() == '-' && equals != std::string::npos)
    return quoted.substr(0, equals) + "=\"\"" + quoted.substr(equals + 1) + "\"\"";
  return "\"\"" + quoted + "\"\"";
}

// Joins with single spaces and adds no quoting, so whatever fills `arguments` must have quoted
// each one already.
std::string InstallerCommand::parameters() const {
  std::string out;
  for (std::size_t i = 0; i < arguments.size(); ++i) {
    if (i) out += ' ';
    out += arguments[i];
  }
  return out;
}

// The NSIS installer reads its own switches (/S, /NCRC, /D=…) from the
// command line before anything of ours: at the start of every word, also
// right after a quote, and a quote always ends a quoted word there, escaped
// or not. So an argument holding a quote could end early and carry what
// follows to the installer as its switches, and a quoted one that begins
// with "/" and holds a space reads as the switch before the space. No quoting
// gets either through unchanged to both readers; they are refused.
void check_nsis_argument(std::string_view argument) {
  const char* fault = nullptr;
  if (argument.find('"') != std::string_view::npos)
    fault = "it holds a double quote (\"), which the installer would read as the end of the argument";
  else if (!argument.empty() && argument.front() == '/' && argument.find(' ') != std::string_view::npos)
    fault = "it begins with \"/\" and holds a space, which the installer would read as one of its own switches";
  if (fault)
    throw UpdateError("the update cannot be handed to its installer with this program's argument `" +
                      std::string(argument) + "`: " + fault + "; start the program without it to update");
}

void check_nsis_program_arguments(const std::vector<std::string>& arguments) {
  for (const auto& argument : arguments) check_nsis_argument(argument);
}

// Passive mode with a restart and the program argument a b gives: /P /UPDATE /R /ARGS "a b".
// Program arguments are checked and passed only when a restart is asked for.
InstallerCommand nsis_command(const std::filesystem::path& installer, const InstallRequest& request) {
  InstallerCommand command{installer.string(), {}};
  auto& args = command.arguments;
  if (request.mode == WindowsInstallMode::Quiet) args.push_back("/S");
  if (request.mode == WindowsInstallMode::Passive) args.push_back("/P");
  args.push_back("/UPDATE");
  if (request.restart_after_install) {
    check_nsis_program_arguments(request.program_args);
    if (request.mode != WindowsInstallMode::BasicUi) args.push_back("/R");
    args.push_back("/ARGS");
    for (const auto& arg : request.program_args) args.push_back(escape_nsis_argument(arg));
  }
  args.insert(args.end(), request.installer_args.begin(), request.installer_args.end());
  return command;
}

InstallerCommand msi_command(const std::filesystem::path& package, const InstallRequest& request,
                             const std::optional<std::string>& system_root) {
  // With the system root known, msiexec is named by its full path and no search decides which
  // program runs; otherwise the bare name is left to the shell.
  InstallerCommand command{system_root ? *system_root + "\\System32\\msiexec.exe" : "msiexec.exe", {}};
  auto& args = command.arguments;
  args.push_back("/i");
  args.push_back("\"" + package.string() + "\"");
  switch (request.mode) {
    case WindowsInstallMode::BasicUi: args.push_back("/qb+"); break;
    case WindowsInstallMode::Quiet: args.push_back("/quiet"); break;
    case WindowsInstallMode::Passive: args.push_back("/passive"); break;
  }
  args.push_back("/promptrestart");
  args.insert(args.end(), request.installer_args.begin(), request.installer_args.end());
  if (request.restart_after_install) {
    args.push_back("AUTOLAUNCHAPP=True");
    std::string launch_args;
    for (std::size_t i = 0; i < request.program_args.size(); ++i) {
      if (i) launch_args += ' ';
      launch_args += escape_msi_property_argument(request.program_args[i]);
    }
    // The outer quotes make the joined list one property value, which is why the arguments inside
    // carry doubled quotes: my file arrives as LAUNCHAPPARGS="""my file""".
    args.push_back("LAUNCHAPPARGS=\"" + launch_args + "\"");
  }
  return command;
}

void launch_installer(InstallerKind kind, const std::filesystem::path& path, const InstallRequest& request,
                     InstallerPlatform& platform) {
  std::optional<std::string> system_root;
  if (const char* value = std::getenv("SYSTEMROOT")) system_root = value;
  const InstallerCommand command =
      kind == InstallerKind::Nsis ? nsis_command(path, request) : msi_command(path, request, system_root);
  platform.shell_open(command.file, command.parameters());
  // Must come after shell_open: if that throws, the program keeps running and the caller can
  // report the failure.
  platform.exit_now(0);
}

}  // namespace ov::update
