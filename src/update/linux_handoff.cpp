/*
 * Replaces the installed program on Linux with a downloaded update, either by exchanging an
 * AppImage file in place or by passing a deb or rpm package to a helper started with administrator
 * rights. hand_off_linux_package chooses the path by kind. For a package it checks the leading
 * bytes, reads name, version and architecture from the archive itself, compares them with the
 * LinuxHandoff, and only then runs pkexec. The AppImage path keeps the old file as ".previous"
 * until the new one is up, and otherwise tries to put it back. Success ends in exit_now; a refusal
 * is thrown as UpdateError.
 */
#include "update/linux_handoff.hpp"
#include "unique_handle.hpp"
#include "url.hpp"

#include "update/archive_handles.hpp"
#include "update/installer.hpp"
#include "update/update_error.hpp"
#include "update/package_helper.hpp"
#include "update/semver.hpp"
#include "update/signature.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cctype>
#include <cstring>
#include <functional>
#include <memory>

namespace ov::update {
namespace {

bool starts_with(std::span<const std::uint8_t> bytes, std::string_view magic) {
  return bytes.size() >= magic.size() && std::memcmp(bytes.data(), magic.data(), magic.size()) == 0;
}

// Control data is a few KiB; anything near this is not a package of ours.
constexpr std::size_t kMaxControlBytes = std::size_t{8} << 20;

std::string archive_text(archive* a) { return archive_error(a, "unreadable archive"); }

// The current entry's data, refusing anything larger than `limit`.
std::string read_entry(archive* a, const std::string& what) {
  std::string data;
  char buffer[16384];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buffer, sizeof buffer);
    if (n < 0) throw UpdateError("the update package's " + what + " cannot be read: " + archive_text(a));
    if (n == 0) return data;
    // Checked before the append, so data never grows past 8 MiB (8 << 20 = 8388608 bytes). Inside
    // a compressed tar the count is of decompressed bytes, so a small package cannot fill the
    // memory through its control file.
    if (data.size() + static_cast<std::size_t>(n) > kMaxControlBytes)
      throw UpdateError("the update package's " + what + " is too large to be real");
    data.append(buffer, static_cast<std::size_t>(n));
  }
}

// The member of an archive in memory whose name `pick` accepts.
std::optional<std::string> find_member(std::span<const std::uint8_t> bytes, bool tar,
                                       bool (*pick)(std::string_view), const std::string& what) {
  ReadArchive reader(archive_read_new());
  if (!reader) throw UpdateError("out of memory");
  // A deb's outer ar container is read without a filter; the tar inside may be compressed, and
  // libarchive detects how.
  if (tar) {
    archive_read_support_filter_all(reader.get());
    archive_read_support_format_tar(reader.get());
  } else {
    archive_read_support_format_ar(reader.get());
  }
  if (archive_read_open_memory(reader.get(), bytes.data(), bytes.size()) != ARCHIVE_OK)
    throw UpdateError("the update package cannot be read: " + archive_text(reader.get()));
  archive_entry* entry = nullptr;
  int rc;
  // ARCHIVE_WARN still delivers a usable entry; any other code leaves the loop. The first accepted
  // name wins.
  while ((rc = archive_read_next_header(reader.get(), &entry)) == ARCHIVE_OK || rc == ARCHIVE_WARN) {
    const char* name = archive_entry_pathname(entry);
    if (name && pick(name)) return read_entry(reader.get(), what);
    archive_read_data_skip(reader.get());
  }
  // Only a clean end of the archive means that no member matched; a damaged archive must not pass
  // for one that lacks the member.
  if (rc != ARCHIVE_EOF) throw UpdateError("the update package cannot be read: " + archive_text(reader.get()));
  return std::nullopt;
}

std::string trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return std::string(text);
}

// A version as the updater compares them: the semantic version when it is
// one, else the text itself.
std::string comparable_version(std::string_view text) {
  // The leading v is dropped only for the parse: v1.4.0 and 1.4.0 compare equal, while text that
  // is no semantic version comes back whole, its v included.
  std::string_view stripped = text;
  while (!stripped.empty() && stripped.front() == 'v') stripped.remove_prefix(1);
  try {
    return parse_semver(stripped).to_string();
  } catch (const SemVerError&) {
    return std::string(text);
  }
}

// Reads four bytes as a big-endian number: 00 00 01 02 gives 258. There is no bounds check, so the
// caller must know that at + 3 lies inside b.
std::uint32_t be32(std::span<const std::uint8_t> b, std::size_t at) {
  return std::uint32_t{b[at]} << 24 | std::uint32_t{b[at + 1]} << 16 | std::uint32_t{b[at + 2]} << 8 | b[at + 3];
}

std::string os_text(int code) { return OsError(code).what(); }

// A new executable file beside `target`, filled by `fill`; answers its path.
std::filesystem::path write_beside(const std::filesystem::path& target, const std::function<void(int)>& fill) {
  // The temporary file shares the target's directory because rename and renameat2 cannot move a
  // file across file systems.
  std::string temp = (target.parent_path() / ("." + target.filename().string() + ".update-XXXXXX")).string();
  const int fd = mkstemp(temp.data());
  if (fd < 0) throw OsError(errno);
  // Takes the code as an argument because close and unlink may overwrite errno. It always throws,
  // so nothing after a call to it runs.
  auto fail = [&](int code) {
    ::close(fd);
    ::unlink(temp.c_str());
    throw OsError(code);
  };
  try {
    fill(fd);
  } catch (const OsError& e) {
    fail(e.code);
  }
  // mkstemp creates the file with mode 0600; without execute permission the new AppImage could not
  // start.
  if (::fchmod(fd, 0755) != 0) fail(errno);
  // The data must reach the disk before the file takes the target's name, or a power loss could
  // leave that name on an incomplete program.
  if (::fsync(fd) != 0) fail(errno);
  // Does not go through fail, which would close the descriptor a second time.
  if (::close(fd) != 0) {
    const int code = errno;
    ::unlink(temp.c_str());
    throw OsError(code);
  }
  return temp;
}

bool download_starts_with(const DownloadFile& download, std::string_view magic) {
  // Eight bytes hold the longest magic used here, that of a deb; a longer one could never match.
  std::uint8_t front[8] = {};
  const auto got = download.read_front(std::span(front, std::min(magic.size(), sizeof front)));
  return starts_with(std::span(front, got), magic);
}

void hand_off_appimage(const DownloadFile& download, const LinuxHandoff& handoff, InstallerPlatform& platform) {
  if (!handoff.appimage_path || handoff.appimage_path->empty())
    throw UpdateError("this program was not started as an AppImage (APPIMAGE is not set), so it cannot replace itself");
  // The literal is split because a hex escape takes every hex digit after it, and E is one.
  if (!download_starts_with(download, "\x7f" "ELF")) throw UpdateError("invalid updater binary format");
  const auto target = appimage_replacement_target(*handoff.appimage_path);
  const auto previous = target.parent_path() / (target.filename().string() + ".previous");

  // The running version stays beside the new one as ".previous" until the
  // new one has shown that it starts; the target name is never missing.
  const auto fresh = write_beside(target, [&](int fd) { download.copy_to(fd); });
  std::error_code ignored;
  // A ".previous" left by an earlier update must go first, since link fails on a name that exists.
  std::filesystem::remove(previous, ignored);
  // The exchange swaps both names in one step: the target then holds the new version and the
  // temporary name the old one, which the rename turns into ".previous". If that rename fails, a
  // second exchange swaps them back and the new file is removed.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) == 0) {
    if (::rename(fresh.c_str(), previous.c_str()) != 0) {
      const int code = errno;
      ::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE);
      ::unlink(fresh.c_str());
      throw OsError(code);
    }
  } else {
    // File systems without an atomic exchange: a second name for the old file first.
    if (::link(target.c_str(), previous.c_str()) != 0 || ::rename(fresh.c_str(), target.c_str()) != 0) {
      // Whichever call failed, the target still names the old file, so only the two extra names
      // need removing.
      const int code = errno;
      ::unlink(fresh.c_str());
      std::filesystem::remove(previous, ignored);
      throw OsError(code);
    }
  }

  // Without a restart nothing has shown that the new version starts, so ".previous" stays on disk.
  if (!handoff.restart_after_install) {
    platform.exit_now(0);
    return;
  }
  // Uses the path as given rather than the resolved target, so a program started through a
  // symbolic link is started through it again.
  std::vector<std::string> argv{handoff.appimage_path->string()};
  argv.insert(argv.end(), handoff.program_args.begin(), handoff.program_args.end());
  std::string why;
  try {
    const StartOutcome outcome = platform.start_and_wait_until_up(argv, handoff.system.start_wait);
    if (outcome.up) {
      // The new version is up, so the way back is no longer needed; failing to delete it does not
      // fail the update.
      std::filesystem::remove(previous, ignored);
      platform.exit_now(0);
      return;
    }
    // The optional status is tested before it is decoded. A program killed by SIGSEGV gives "it
    // was ended by signal 11", one that returned 1 gives "it ended with status 1".
    why = outcome.wait_status && WIFSIGNALED(*outcome.wait_status)
              ? "it was ended by signal " + std::to_string(WTERMSIG(*outcome.wait_status))
          : outcome.wait_status && WIFEXITED(*outcome.wait_status)
              ? "it ended with status " + std::to_string(WEXITSTATUS(*outcome.wait_status))
              : "it ended before it was up";
  } catch (const OsError& e) {
    why = std::string("it could not be started: ") + e.what();
  }
  // Roll back: the previous version takes its name again.
  if (::rename(previous.c_str(), target.c_str()) != 0)
    throw UpdateError("The update was not installed: the new version did not start (" + why +
                      "), and the previous version could not be put back (" + os_text(errno) + "); it is kept as `" +
                      previous.string() + "`.");
  throw UpdateError("The update was not installed: the new version did not start (" + why +
                    "). The previous version was put back.");
}

}  // namespace

// Kinds are matched exactly, in lower case. hand_off_linux_package treats whatever is neither
// "appimage" nor "deb" as an rpm, so an unknown kind has to be filtered out here first.
bool has_linux_handoff(std::string_view kind) { return kind == "deb" || kind == "rpm" || kind == "appimage"; }

std::filesystem::path appimage_replacement_target(const std::filesystem::path& appimage) {
  std::error_code ec;
  std::filesystem::path target = appimage;
  if (std::filesystem::is_symlink(std::filesystem::symlink_status(appimage, ec))) {
    // Replacing the link itself would leave whatever it pointed at
    // unchanged, and the next start would run the old version again.
    target = std::filesystem::canonical(appimage, ec);
    if (ec)
      throw UpdateError("the AppImage `" + appimage.string() + "` is a symbolic link that leads nowhere (" +
                        ec.message() + "), so the update cannot replace it");
  }
  // With an error code argument, status reports a missing file instead of throwing, so a path that
  // does not exist is refused here too.
  if (!std::filesystem::is_regular_file(std::filesystem::status(target, ec)))
    throw UpdateError("the AppImage `" + target.string() + "` is not a regular file, so the update cannot replace it");
  return target;
}

PackageControl read_deb_control(std::span<const std::uint8_t> package) {
  const auto control_tar = find_member(
      package, false, [](std::string_view name) { return name.starts_with("control.tar"); }, "control archive");
  if (!control_tar) throw UpdateError("the update package has no control data (control.tar)");
  const auto control = find_member(
      std::span(reinterpret_cast<const std::uint8_t*>(control_tar->data()), control_tar->size()), true,
      [](std::string_view name) { return name == "./control" || name == "control"; }, "control file");
  if (!control) throw UpdateError("the update package has no control file");

  PackageControl fields;
  std::size_t pos = 0;
  while (pos < control->size()) {
    std::size_t end = control->find('\n', pos);
    // A last line without a newline ends where the text does; pos then becomes size + 1 and the
    // loop stops.
    if (end == std::string::npos) end = control->size();
    const std::string_view line(control->data() + pos, end - pos);
    pos = end + 1;
    if (line.empty() || line.front() == ' ' || line.front() == '\t') continue;  // continuation lines
    // Splits at the first colon only, so a value keeps its own: "Version: 1:2.0" gives "1:2.0".
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    const std::string value = trim(line.substr(colon + 1));
    if (url::iequals(name, "Package")) fields.package = value;
    else if (url::iequals(name, "Version")) fields.version = value;
    else if (url::iequals(name, "Architecture")) fields.architecture = value;
  }
  return fields;
}

// Takes the fields from the header without unpacking the payload. Each header is 16 bytes of
// preamble, then count index entries of 16 bytes, then data_size bytes of data.
PackageControl read_rpm_header(std::span<const std::uint8_t> b) {
  auto bad = [] { return UpdateError("the update package's RPM header is damaged"); };
  if (!starts_with(b, "\xED\xAB\xEE\xDB") || b.size() < 96) throw bad();
  // Two headers follow the 96-byte lead: the signature (padded to 8 bytes), then the package's.
  std::size_t at = 96;
  for (int which = 0; which < 2; ++which) {
    if (b.size() < at + 16 || !starts_with(b.subspan(at), "\x8E\xAD\xE8\x01")) throw bad();
    const std::uint64_t count = be32(b, at + 8);
    const std::uint64_t data_size = be32(b, at + 12);
    const std::uint64_t index = at + 16;
    const std::uint64_t data = index + count * 16;
    // Must precede the loop below, whose be32 reads rely on the index lying inside b. The sums are
    // 64-bit, so even the largest 32-bit count and data_size cannot wrap around and pass.
    if (count > 100000 || data + data_size > b.size()) throw bad();
    if (which == 0) {
      // Rounds up to a multiple of 8: an end at 1001 becomes 1008, and 1008 stays. The result may
      // lie past the end of b, which the next round's size check catches.
      at = static_cast<std::size_t>((data + data_size + 7) & ~std::uint64_t{7});
      continue;
    }
    PackageControl fields;
    for (std::uint64_t i = 0; i < count; ++i) {
      const std::size_t entry = static_cast<std::size_t>(index + i * 16);
      const std::uint32_t tag = be32(b, entry), type = be32(b, entry + 4), offset = be32(b, entry + 8);
      // Other tags are skipped before their type and offset are checked, so an odd entry among
      // them does not fail the package.
      std::string* field = tag == 1000 ? &fields.package : tag == 1001 ? &fields.version
                         : tag == 1022 ? &fields.architecture : nullptr;
      if (!field) continue;
      if (type != 6 || offset >= data_size) throw bad();  // 6: a string
      const auto* start = b.data() + data + offset;
      const auto* limit = b.data() + data + data_size;
      // The search stops at the end of the data area, so a string without a terminator is refused
      // rather than read on into the bytes that follow.
      const auto* nul = std::find(start, limit, std::uint8_t{0});
      if (nul == limit) throw bad();
      field->assign(reinterpret_cast<const char*>(start), static_cast<std::size_t>(nul - start));
    }
    return fields;
  }
  throw bad();
}

// Translates the updater's architecture name into the package format's: arm becomes armhf for a
// deb and armv7hl for an rpm. A name outside the table, such as riscv64, passes through unchanged.
std::string package_architecture(std::string_view kind, std::string_view arch) {
  static const struct {
    std::string_view arch, deb, rpm;
  } names[] = {{"x86_64", "amd64", "x86_64"}, {"x86", "i386", "i686"}, {"aarch64", "arm64", "aarch64"},
               {"arm", "armhf", "armv7hl"}};
  for (const auto& n : names) {
    if (n.arch == arch) return std::string(kind == "deb" ? n.deb : n.rpm);
  }
  return std::string(arch);
}

void check_package_control(std::string_view kind, const PackageControl& control, const LinuxHandoff& handoff) {
  const std::string& ours = handoff.system.package_name;
  if (control.package != ours)
    throw UpdateError("The update was refused: the package is `" + control.package + "`, not this program (`" + ours +
                      "`).");
  if (comparable_version(control.version) != comparable_version(handoff.version))
    throw UpdateError("The update was refused: the package is version " + control.version +
                      ", but the update endpoint announced version " + handoff.version + ".");
  const std::string machine = package_architecture(kind, handoff.arch);
  // Each format has its own word for a package that fits every machine, and only that word skips
  // the comparison: an rpm marked "all" must still match the machine's name.
  const bool any = kind == "deb" ? control.architecture == "all" : control.architecture == "noarch";
  if (!any && control.architecture != machine)
    throw UpdateError("The update was refused: the package is built for `" + control.architecture +
                      "`, not for this machine (`" + machine + "`).");
}

std::vector<std::string> package_tool_command(std::string_view kind, const std::filesystem::path& package,
                                              const LinuxHandoff& handoff) {
  const LinuxSystem& system = handoff.system;
  // With -y alone apt-get would also agree to removing installed packages; --no-remove makes it
  // fail instead.
  if (kind == "deb") return {system.apt_get.string(), "install", "-y", "--no-remove", package.string()};
  // --replacepkgs lets rpm install a version that is already there instead of failing.
  return {system.rpm.string(), "-U", "--replacepkgs", package.string()};
}

std::vector<std::string> package_install_command(std::string_view, const LinuxHandoff& handoff) {
  // Only the version and signature travel as arguments; the package reaches the helper as the open
  // descriptor given to run_and_wait.
  PackageHelperRequest request;
  request.version = handoff.version;
  request.signature = handoff.signature;
  std::vector<std::string> argv{handoff.system.pkexec.string(), handoff.system.install_helper.string()};
  const auto args = package_helper_arguments(request);
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

void check_package_installed(int wait_status, const std::filesystem::path& tool) {
  if (WIFEXITED(wait_status)) {
    // pkexec itself ends with 126 when the prompt is dismissed and 127 when rights are not
    // granted. The kHelper codes must differ from 0, from these and from each other, or the switch
    // does not compile.
    switch (WEXITSTATUS(wait_status)) {
      case 0: return;
      case 126: throw UpdateError("The update was not installed: the password prompt was dismissed.");
      case 127:
        throw UpdateError("The update was not installed: administrator rights were not granted (not authorised, no "
                          "authentication agent, or `" + tool.string() + "` is missing).");
      case kHelperRefused:
        throw UpdateError(
            "The update was refused: the package changed after it was verified, so it was not installed.");
      case kHelperNotNewer:
        throw UpdateError("The update was refused: it is not newer than the version installed on this system.");
      case kHelperUsage:
        throw UpdateError("The update was not installed: the privileged install step did not accept the request.");
      case kHelperFailed:
        throw UpdateError(
            "The update was not installed: the privileged install step could not copy and check the package.");
      default:
        throw UpdateError("The update was not installed: the package tool refused it (`" + tool.string() +
                          "` ended with status " + std::to_string(WEXITSTATUS(wait_status)) + ").");
    }
  }
  if (WIFSIGNALED(wait_status))
    throw UpdateError("The update was not installed: the package tool was ended by signal " +
                      std::to_string(WTERMSIG(wait_status)) + ".");
  throw UpdateError("The update was not installed: the package tool ended in an unknown way.");
}

void hand_off_linux_package(std::string_view kind, const DownloadFile& download, const LinuxHandoff& handoff,
                            InstallerPlatform& platform) {
  if (kind == "appimage") {
    hand_off_appimage(download, handoff, platform);
    return;
  }

  const bool deb = kind == "deb";
  if (!download_starts_with(download, deb ? "!<arch>\n" : "\xED\xAB\xEE\xDB"))
    throw UpdateError("invalid updater binary format");
  // Before anything asks for a password: is this our package, the announced
  // version, for this machine? (The control data sits at the front.)
  {
    const MappedFile bytes(download);
    check_package_control(kind, deb ? read_deb_control(bytes) : read_rpm_header(bytes), handoff);
  }

  // The install step installs only a version signed into the signature: a
  // release signed without one is refused before anything asks for a password.
  if (!signed_version_of(signature_trusted_comment(handoff.signature)))
    throw UpdateError(
        "The update was refused: its signature does not name the version it was signed for, which a package "
        "install requires.");

  // No name for the package anywhere a process of this user could change it:
  // the install step gets it as an open file and checks its own copy again.
  const std::filesystem::path tool = deb ? handoff.system.apt_get : handoff.system.rpm;
  // Stays open until this function returns, and so for the whole run of the install step.
  const UniqueHandle<int, ::close, -1> input(download.reopen_read_only());
  // On any failure this version keeps running and says why.
  int wait_status = 0;
  try {
    wait_status = platform.run_and_wait(package_install_command(kind, handoff), input.get());
  } catch (const OsError& e) {
    // ENOENT gets its own message because it means that pkexec is absent, which the user can
    // remedy by installing it.
    throw UpdateError(e.code == ENOENT ? "The update was not installed: `" + handoff.system.pkexec.string() +
                                             "` is not on this system, so the package cannot be installed with "
                                             "administrator rights."
                                       : "The update was not installed: `" + handoff.system.pkexec.string() +
                                             "` could not be started: " + e.what());
  }
  check_package_installed(wait_status, tool);

  // Unlike the AppImage path, this neither waits for the new version nor goes back: the package is
  // already installed, so a failed start is reported as just that and this process keeps running.
  if (handoff.restart_after_install) {
    std::vector<std::string> argv{handoff.program_path.string()};
    argv.insert(argv.end(), handoff.program_args.begin(), handoff.program_args.end());
    try {
      platform.spawn_detached(argv);
    } catch (const OsError& e) {
      throw UpdateError("The update was installed, but the new version could not be started (" +
                        std::string(e.what()) + "); start the program again to use it.");
    }
  }
  // This process still runs the old version, so it ends whether or not a new one was started.
  platform.exit_now(0);
}

}  // namespace ov::update
