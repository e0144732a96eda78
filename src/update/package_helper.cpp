/*
 * Installs a package that arrives on an input descriptor, after checking it again with values the
 * caller cannot choose. The request carries only a version and a signature; the key, tool, package
 * name, kind and architecture come from PackageHelperTrust. The version is compared with the
 * installed one first, then the input is copied to a private folder, the copy is verified, and
 * that same copy goes to the package tool. The order matters: checking the bytes before copying
 * them would leave room for them to change in between. Failures are written as text and returned
 * as an exit code.
 */
#include "update/package_helper.hpp"

#include "update/download_file.hpp"
#include "update/installer.hpp"
#include "update/semver.hpp"
#include "update/signature.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <utility>

// Declared outside the namespace, because it has to name the C library's variable. Both spawns
// below pass it on, so the tools inherit this process's environment.
extern char** environ;

namespace ov::update {
namespace {

// Used by both the builder and the parser of the arguments, so the two cannot drift apart.
constexpr const char* kCommand = "install-package";

// Reads the whole of `input` into `file`, hashing it on the way.
void copy_input(int input, DownloadFile& file, Blake2b512& hasher) {
  std::vector<std::uint8_t> buffer(std::size_t{256} << 10);
  for (;;) {
    const ssize_t n = ::read(input, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError(errno);
    // End of input. An empty input is no error here and leaves an empty copy for the later checks
    // to judge.
    if (n == 0) return;
    const std::span piece(buffer.data(), static_cast<std::size_t>(n));
    // The file and the hash get the same piece, so the hash covers exactly the bytes that were
    // stored and the package need not be read again for it.
    file.append(piece);
    hasher.update(piece);
  }
}

// Gives back the raw wait status, not an exit code, so the caller can tell an exit from a signal.
// `argv` must start with the tool's path: posix_spawn does not search PATH.
int run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  // posix_spawn takes non-const pointers for historical reasons. They lead into `argv`, which
  // outlives the call.
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The package tool never reads the package (or anything) from our input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns its error number and does not promise to set errno.
  if (started != 0) throw OsError(started);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw OsError(errno);
  }
  return status;
}

// Runs `argv` with nothing on its input and answers its wait status and up to
// `limit` bytes of what it printed.
std::pair<int, std::string> run_and_read(const std::vector<std::string>& argv, std::size_t limit) {
  int pipe_fds[2];
  // Close-on-exec keeps both pipe ends out of the child, apart from the copy made as its standard
  // output. This process must also close its own write end after the spawn, or the reading loop
  // would never see the end.
  if (::pipe2(pipe_fds, O_CLOEXEC) != 0) throw OsError(errno);
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (started != 0) {
    ::close(pipe_fds[0]);
    throw OsError(started);
  }
  std::string output;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    // Output beyond the limit is still read but dropped; if reading stopped there, a talkative
    // child could block on a full pipe and never exit.
    if (output.size() < limit) output.append(buffer, std::min(static_cast<std::size_t>(n), limit - output.size()));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, as a child stuck on a full pipe would never be
  // finished.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw OsError(errno);
  }
  return {status, output};
}

// The installed version as the package database reports it, or why there is none.
std::string installed_version(const PackageHelperTrust& trust) {
  const auto [status, output] = run_and_read(installed_version_command(trust), 1024);
  const bool ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::string_view text = output;
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (trust.kind == "deb") {
    // "<status> <version>": a package removed but not purged still has a version.
    constexpr std::string_view kInstalled = "installed ";
    // "installed 1.4.2" gives "1.4.2", while "config-files 1.4.2", left by a removed package,
    // falls through to the error.
    if (ok && text.starts_with(kInstalled) && text.size() > kInstalled.size())
      return std::string(text.substr(kInstalled.size()));
  } else if (ok && !text.empty()) {
    return std::string(text);
  }
  // A query that exits with an error ends up here too, not only one with an unsuitable answer.
  throw UpdateError("`" + trust.package_name + "` is not installed, so there is nothing to update");
}

bool is_known_kind(std::string_view kind) { return kind == "deb" || kind == "rpm"; }

}  // namespace

// The counterpart of parse_package_helper_arguments: a change to the form of one needs the same
// change in the other.
std::vector<std::string> package_helper_arguments(const PackageHelperRequest& r) {
  return {kCommand, "--version", r.version, "--signature", r.signature};
}

// The options may come in either order, but each must be there exactly once with a value after it.
PackageHelperRequest parse_package_helper_arguments(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != kCommand)
    throw UpdateError("usage: install-package --version <version> --signature <signature>");
  std::optional<std::string> version, signature;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& name = args[i];
    std::optional<std::string>* slot = name == "--version" ? &version : name == "--signature" ? &signature : nullptr;
    // The key, the package, the tool are root's own: a caller naming them is
    // trying to choose what gets installed.
    if (!slot) throw UpdateError("unknown argument `" + name + "`: the install step takes only --version and --signature");
    // Tests whether the option was seen, not its text, so an empty first value counts as given.
    if (*slot) throw UpdateError(name + " is given twice");
    if (i + 1 >= args.size()) throw UpdateError(name + " needs a value");
    *slot = args[++i];
  }
  if (!version || !signature) throw UpdateError("--version and --signature are required");
  // Strictly the version grammar (digits, letters, '.', '-', '+'): no '/', no
  // "..", nothing that could name another place.
  try {
    // Parsing alone is not enough: the text must also equal what the parsed version prints, so
    // only one spelling of a version gets through. The throw joins the parser's own failures in
    // the handler below.
    if (parse_semver(*version).to_string() != *version) throw SemVerError("not in its plain form");
  } catch (const SemVerError&) {
    throw UpdateError("`" + *version + "` is not a version");
  }
  return {*version, *signature};
}

// For deb the format puts the state and the version on one line, which installed_version takes
// apart. For rpm the format holds the version field alone, without the release.
std::vector<std::string> installed_version_command(const PackageHelperTrust& trust) {
  if (trust.kind == "deb")
    return {trust.installed_query.string(), "-W", "-f=${db:Status-Status} ${Version}", trust.package_name};
  return {trust.installed_query.string(), "-q", "--qf", "%{VERSION}", trust.package_name};
}

// The versions must differ upwards: with 1.4.2 installed, 1.4.3 passes, while 1.4.2 and 1.4.1 are
// refused. An installed version that cannot be parsed is refused as well, since nothing could be
// said about the order.
void check_newer_than_installed(std::string_view version, std::string_view installed) {
  SemVer ours, theirs;
  try {
    ours = parse_semver(version);
  } catch (const SemVerError&) {
    throw UpdateError("`" + std::string(version) + "` is not a version");
  }
  try {
    theirs = parse_semver(strip_leading_v(installed));
  } catch (const SemVerError&) {
    throw UpdateError("the installed version " + std::string(installed) + " cannot be compared with " +
                      std::string(version));
  }
  if (compare_precedence(ours, theirs) <= 0)
    throw UpdateError("version " + std::string(version) + " is not newer than the installed version " +
                      std::string(installed));
}

// Returns the exit code for the process. `input` is read only after the kind and version checks
// have passed, and it is not closed here.
int run_package_helper(const PackageHelperTrust& trust, const PackageHelperRequest& request, int input,
                       std::ostream& errors) {
  if (!is_known_kind(trust.kind)) {
    errors << "update helper: this build is not a deb or rpm package (kind `" << trust.kind
           << "`), so it installs nothing\n";
    return kHelperFailed;
  }
  // Never back to an older version (one with a known fault, say), nor the
  // same one again: asked of the package database, as root.
  try {
    check_newer_than_installed(request.version, installed_version(trust));
  } catch (const UpdateError& e) {
    // This code also covers a package that is not installed and versions that cannot be compared,
    // as those arrive as UpdateError too; the text tells them apart.
    errors << "update helper: the update was refused: " << e.what() << "\n";
    return kHelperNotNewer;
  } catch (const OsError& e) {
    errors << "update helper: cannot ask " << trust.installed_query.string() << " for the installed version: "
           << e.what() << "\n";
    return kHelperFailed;
  }

  // A folder only this user (root, under pkexec) can write; its name is new.
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  // mkdtemp writes the new name over the six X's in this string, so `folder` holds the real path
  // only after the call.
  std::string folder = ((ec ? std::filesystem::path("/tmp") : base) / (trust.package_name + "-update-XXXXXX")).string();
  if (!::mkdtemp(folder.data())) {
    const OsError error(errno);
    errors << "update helper: cannot make a private folder: " << error.what() << "\n";
    return kHelperFailed;
  }
  const std::filesystem::path package = std::filesystem::path(folder) / (trust.package_name + "." + trust.kind);
  // Runs on every return from here on. The file goes first, because rmdir removes only an empty
  // folder; before the package has been linked, the unlink simply finds nothing.
  struct Cleanup {
    std::filesystem::path folder, package;
    ~Cleanup() {
      ::unlink(package.c_str());
      ::rmdir(folder.c_str());
    }
  } cleanup{folder, package};

  // Declared after the cleanup and therefore destroyed before it, so the copy is let go before the
  // folder is removed.
  DownloadFile copy;
  Blake2b512 hasher;
  try {
    copy = DownloadFile::create(folder);
    copy_input(input, copy, hasher);
  } catch (const OsError& e) {
    errors << "update helper: cannot copy the package: " << e.what() << "\n";
    return kHelperFailed;
  }

  // The copy is root's now: check it as if it had just been downloaded, with
  // root's key, and for the version signed into the signature.
  try {
    const auto hash = hasher.finish();
    const MappedFile bytes(copy);
    // The hash taken while copying is handed over only for a prehashed signature; for another kind
    // the pointer is null and the check has the mapped bytes.
    verify_update_signature(bytes, request.signature, trust.pubkey, request.version, true,
                          peek_signature_algorithm(request.signature) == SignatureAlgorithm::Prehashed ? &hash
                                                                                                       : nullptr);
    // A good signature does not say which program or machine the package is for, so its own fields
    // are compared as well. The handoff serves only to carry the expected values.
    LinuxHandoff expected;
    expected.version = request.version;
    expected.arch = trust.arch;
    expected.system.package_name = trust.package_name;
    check_package_control(trust.kind, trust.kind == "deb" ? read_deb_control(bytes) : read_rpm_header(bytes),
                          expected);
  } catch (const UpdateError& e) {
    errors << "update helper: the package handed over does not verify, so it was not installed: " << e.what() << "\n";
    // Kept apart from kHelperFailed, so the caller can tell a package that did not pass from a
    // system error.
    return kHelperRefused;
  } catch (const OsError& e) {
    errors << "update helper: cannot read the copy back: " << e.what() << "\n";
    return kHelperFailed;
  }

  try {
    // The copy gets its final name only now, after the checks, with access for its owner alone.
    copy.link_as(package, 0600);
    LinuxHandoff handoff;
    // Both fields get the trusted tool, so the command uses it whichever one the kind selects.
    handoff.system.apt_get = trust.tool;
    handoff.system.rpm = trust.tool;
    const int status = run_tool(package_tool_command(trust.kind, package, handoff));
    // The tool's own exit code is passed on unchanged. A tool ended by a signal has none, so that
    // case is reported below.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    errors << "update helper: " << trust.tool.string() << " was ended by signal " << WTERMSIG(status) << "\n";
    return kHelperFailed;
  } catch (const OsError& e) {
    errors << "update helper: cannot run " << trust.tool.string() << ": " << e.what() << "\n";
    return kHelperFailed;
  }
}

int package_helper_main(const PackageHelperTrust& trust, int argc, char** argv) {
  // Skips the program's name, and copes with an argc of 0, where there is no name to skip.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  PackageHelperRequest request;
  try {
    request = parse_package_helper_arguments(args);
  } catch (const UpdateError& e) {
    std::cerr << "update helper: " << e.what() << "\n";
    // Malformed arguments end the run before the database is asked or the input read.
    return kHelperUsage;
  }
  // The package is expected on descriptor 0, standard input, and messages go to standard error.
  return run_package_helper(trust, request, 0, std::cerr);
}

}  // namespace ov::update
