#pragma once
// The privileged step of a package update, run as root through pkexec. The
// program hands it the verified package as an open file on its standard input
// and everything needed to verify it again on its command line; the helper
// copies the bytes into a folder only root can write, checks that copy (the
// signature, then the control fields) and gives only that copy to the package
// tool. Whatever a process of the user does to the user's file while the
// password prompt is up, root installs exactly the bytes the signature covers,
// or nothing.
#include "update/linux_handoff.hpp"

#include <filesystem>
#include <iosfwd>
#include <string>
#include <vector>

namespace ov::update {

struct PackageHelperRequest {
  std::string kind;          // "deb" or "rpm"
  std::string package_name;  // the name the control fields must carry
  std::string version;       // the announced version
  std::string arch;          // this machine, in the updater's names
  std::string signature;     // the manifest's signature text
  std::string pubkey;        // the configured public key
  bool require_signed_version = false;
  std::filesystem::path tool;  // apt-get or rpm, by absolute path
};

// Exit statuses of the helper besides the package tool's own.
inline constexpr int kHelperRefused = 65;  // the copy did not verify: it was changed
inline constexpr int kHelperFailed = 70;   // the copy or the tool could not be made to work

// The helper's arguments after its path (first "install-package").
std::vector<std::string> package_helper_arguments(const PackageHelperRequest& request);
// Reads them back (argv[0] excluded). Throws UpdateError.
PackageHelperRequest parse_package_helper_arguments(const std::vector<std::string>& arguments);

// Copies `input` into a new folder private to the user running this (root),
// verifies the copy and runs the tool on it; removes the copy again. Answers
// the exit status: the tool's, or kHelperRefused / kHelperFailed with the
// reason written to `errors`.
int run_package_helper(const PackageHelperRequest& request, int input, std::ostream& errors);

// The helper program's main.
int package_helper_main(int argc, char** argv);

}  // namespace ov::update
