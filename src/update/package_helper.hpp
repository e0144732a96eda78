#pragma once
// The privileged step of a package update, run as root through pkexec. The
// program hands it the verified package as an open file on its standard input
// and, on its command line, only the version and the signature text; the
// helper copies the bytes into a folder only root can write, checks that copy
// (the signature, then the control fields) and gives only that copy to the
// package tool. Whatever a process of the user does to the user's file while
// the password prompt is up, root installs exactly the bytes the signature
// covers, or nothing.
//
// Any process of the user can start the helper through pkexec with arguments
// of its choosing, and the password prompt cannot tell. So the helper trusts
// nothing its caller says about whose package it is: the key, the package
// name, the package kind, the machine and the tools are fixed when the helper
// is built. The version is only taken as a version, must be the one signed
// into the signature and must be newer than what is installed; nothing the
// caller gives becomes part of a path.
#include "update/linux_handoff.hpp"

#include <filesystem>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ov::update {

// What root trusts, compiled into the helper (src/update_helper.cpp).
struct PackageHelperTrust {
  std::string kind;          // "deb" or "rpm"; anything else: this build installs nothing
  std::string package_name;  // the name the control fields must carry
  std::string pubkey;        // the updater's public key
  std::string arch;          // this machine, in the updater's names
  std::filesystem::path tool;             // apt-get or rpm, by absolute path
  std::filesystem::path installed_query;  // dpkg-query or rpm, by absolute path
};

// What the caller may say.
struct PackageHelperRequest {
  std::string version;    // the announced version, a semantic version
  std::string signature;  // the manifest's signature text
};

// Exit statuses of the helper besides the package tool's own.
inline constexpr int kHelperUsage = 64;      // the request was malformed: the wrong arguments or not a version
inline constexpr int kHelperRefused = 65;    // the copy did not verify: it was changed, or is not ours
inline constexpr int kHelperNotNewer = 66;   // not newer than the installed version
inline constexpr int kHelperFailed = 70;     // the copy or the tool could not be made to work

// The helper's arguments after its path (first "install-package").
std::vector<std::string> package_helper_arguments(const PackageHelperRequest& request);
// Reads them back (argv[0] excluded): exactly the two options, each once,
// the version a strict semantic version. Throws UpdateError.
PackageHelperRequest parse_package_helper_arguments(const std::vector<std::string>& arguments);

// The command that prints the installed version of the trusted package.
std::vector<std::string> installed_version_command(const PackageHelperTrust& trust);

// Refuses (UpdateError) a version that is not newer than the installed one;
// both are read as semantic versions, as the updater compares them.
void check_newer_than_installed(std::string_view version, std::string_view installed);

// Copies `input` into a new folder private to the user running this (root),
// verifies the copy against `trust` and runs the tool on it; removes the copy
// again. Answers the exit status: the tool's, or one of the kHelper… codes
// with the reason written to `errors`.
int run_package_helper(const PackageHelperTrust& trust, const PackageHelperRequest& request, int input,
                       std::ostream& errors);

// The helper program's main.
int package_helper_main(const PackageHelperTrust& trust, int argc, char** argv);

}  // namespace ov::update
