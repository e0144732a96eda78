#include "update/package_helper.hpp"

#include "update/download_file.hpp"
#include "update/installer.hpp"
#include "update/signature.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <iostream>
#include <optional>

extern char** environ;

namespace ov::update {
namespace {

constexpr const char* kCommand = "install-package";

// Reads the whole of `input` into `file`, hashing it on the way.
void copy_input(int input, DownloadFile& file, Blake2b512& hasher) {
  std::vector<std::uint8_t> buffer(std::size_t{256} << 10);
  for (;;) {
    const ssize_t n = ::read(input, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw OsError(errno);
    if (n == 0) return;
    const std::span piece(buffer.data(), static_cast<std::size_t>(n));
    file.append(piece);
    hasher.update(piece);
  }
}

int run_tool(const std::vector<std::string>& argv) {
  std::vector<char*> raw;
  for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
  raw.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The package tool never reads the package (or anything) from our input.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  const int started = posix_spawn(&pid, raw[0], &actions, nullptr, raw.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (started != 0) throw OsError(started);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw OsError(errno);
  }
  return status;
}

}  // namespace

std::vector<std::string> package_helper_arguments(const PackageHelperRequest& r) {
  std::vector<std::string> args{kCommand,      "--kind",    r.kind,           "--package", r.package_name,
                                "--version",   r.version,   "--arch",         r.arch,      "--tool",
                                r.tool.string(), "--pubkey", r.pubkey,         "--signature", r.signature};
  if (r.require_signed_version) args.push_back("--require-signed-version");
  return args;
}

PackageHelperRequest parse_package_helper_arguments(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != kCommand) throw UpdateError(std::string("usage: install-package --kind deb|rpm …"));
  PackageHelperRequest r;
  for (std::size_t i = 1; i < args.size(); ++i) {
    const std::string& name = args[i];
    if (name == "--require-signed-version") {
      r.require_signed_version = true;
      continue;
    }
    if (i + 1 >= args.size()) throw UpdateError(name + " needs a value");
    const std::string& value = args[++i];
    if (name == "--kind") r.kind = value;
    else if (name == "--package") r.package_name = value;
    else if (name == "--version") r.version = value;
    else if (name == "--arch") r.arch = value;
    else if (name == "--tool") r.tool = value;
    else if (name == "--pubkey") r.pubkey = value;
    else if (name == "--signature") r.signature = value;
    else throw UpdateError("unknown argument " + name);
  }
  if (r.kind != "deb" && r.kind != "rpm") throw UpdateError("--kind must be deb or rpm");
  if (r.package_name.empty() || r.version.empty() || r.arch.empty() || r.pubkey.empty() || r.signature.empty())
    throw UpdateError("--package, --version, --arch, --pubkey and --signature are required");
  if (!r.tool.is_absolute()) throw UpdateError("--tool must be an absolute path");
  return r;
}

int run_package_helper(const PackageHelperRequest& request, int input, std::ostream& errors) {
  // A folder only this user (root, under pkexec) can write; its name is new.
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  std::string folder = ((ec ? std::filesystem::path("/tmp") : base) / (request.package_name + "-update-XXXXXX")).string();
  if (!::mkdtemp(folder.data())) {
    const OsError error(errno);
    errors << "update helper: cannot make a private folder: " << error.what() << "\n";
    return kHelperFailed;
  }
  const std::filesystem::path package =
      std::filesystem::path(folder) / (request.package_name + "-" + request.version + "." + request.kind);
  struct Cleanup {
    std::filesystem::path folder, package;
    ~Cleanup() {
      ::unlink(package.c_str());
      ::rmdir(folder.c_str());
    }
  } cleanup{folder, package};

  DownloadFile copy;
  Blake2b512 hasher;
  try {
    copy = DownloadFile::create(folder);
    copy_input(input, copy, hasher);
  } catch (const OsError& e) {
    errors << "update helper: cannot copy the package: " << e.what() << "\n";
    return kHelperFailed;
  }

  // The copy is root's now: check it as if it had just been downloaded.
  try {
    const auto hash = hasher.finish();
    const MappedFile bytes(copy);
    verify_update_signature(bytes, request.signature, request.pubkey, request.version, request.require_signed_version,
                          peek_signature_algorithm(request.signature) == SignatureAlgorithm::Prehashed ? &hash
                                                                                                       : nullptr);
    LinuxHandoff expected;
    expected.version = request.version;
    expected.arch = request.arch;
    expected.system.package_name = request.package_name;
    check_package_control(request.kind,
                          request.kind == "deb" ? read_deb_control(bytes) : read_rpm_header(bytes), expected);
  } catch (const UpdateError& e) {
    errors << "update helper: the package handed over does not verify, so it was not installed: " << e.what() << "\n";
    return kHelperRefused;
  } catch (const OsError& e) {
    errors << "update helper: cannot read the copy back: " << e.what() << "\n";
    return kHelperFailed;
  }

  try {
    copy.link_as(package, 0600);
    LinuxHandoff handoff;
    handoff.system.apt_get = request.tool;
    handoff.system.rpm = request.tool;
    const int status = run_tool(package_tool_command(request.kind, package, handoff));
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    errors << "update helper: " << request.tool.string() << " was ended by signal " << WTERMSIG(status) << "\n";
    return kHelperFailed;
  } catch (const OsError& e) {
    errors << "update helper: cannot run " << request.tool.string() << ": " << e.what() << "\n";
    return kHelperFailed;
  }
}

int package_helper_main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  try {
    return run_package_helper(parse_package_helper_arguments(args), 0, std::cerr);
  } catch (const UpdateError& e) {
    std::cerr << "update helper: " << e.what() << "\n";
    return kHelperFailed;
  }
}

}  // namespace ov::update
