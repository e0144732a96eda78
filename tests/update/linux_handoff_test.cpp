#include "update/linux_handoff.hpp"
#include "update/manifest.hpp"
#include "update/package_helper.hpp"

#include "../support/update_fixtures.hpp"

#include <gtest/gtest.h>
#include <csignal>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ov::update;
using namespace ov::testing;

namespace {

void make_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// Runs argv with `bin` first in PATH and waits for it.
int run_with_path(const std::vector<std::string>& argv, const std::filesystem::path& bin) {
  const pid_t pid = fork();
  if (pid == 0) {
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::vector<std::string> lines_of(const std::filesystem::path& file) {
  std::vector<std::string> lines;
  std::istringstream in(read_file(file));
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

}  // namespace

TEST(LinuxHandoff, PackageCommandPassesPathsAsArgumentsNotAsShellText) {
  TempDir dir;
  const auto record = dir.path().string();
  // The tools by absolute path; decoys of the same names first in PATH.
  make_script(dir / "pkexec", "printf '%s\\n' \"$@\" > " + record + "/pkexec.args; exit ${FAKE_PKEXEC_STATUS:-0}");
  std::filesystem::create_directory(dir / "decoys");
  make_script(dir / "decoys/pkexec", "touch " + record + "/decoy");

  LinuxHandoff handoff;
  handoff.system.pkexec = dir / "pkexec";
  handoff.system.install_helper = "/usr/libexec/ostrevin/ostrevin-update-helper";
  handoff.system.apt_get = "/usr/bin/apt-get";
  handoff.system.rpm = "/usr/bin/rpm";
  handoff.system.package_name = "ostrevin";
  handoff.version = "0.2.0-$(touch pwned)";
  handoff.arch = "x86_64";
  handoff.signature = "c2ln `id` ;";
  handoff.pubkey = "cHVi";
  const auto package = dir / "we ird $(touch pwned) `id`.deb";

  const struct {
    const char* kind;
    std::vector<std::string> tool;     // the package tool, as the install step runs it
    std::vector<std::string> pkexec;   // what pkexec is given
  } cases[] = {
      {"deb",
       {"/usr/bin/apt-get", "install", "-y", "--no-remove", package.string()},
       {"/usr/libexec/ostrevin/ostrevin-update-helper", "install-package", "--kind", "deb", "--package", "ostrevin",
        "--version", handoff.version, "--arch", "x86_64", "--tool", "/usr/bin/apt-get", "--pubkey", "cHVi",
        "--signature", handoff.signature}},
      {"rpm",
       {"/usr/bin/rpm", "-U", "--replacepkgs", package.string()},
       {"/usr/libexec/ostrevin/ostrevin-update-helper", "install-package", "--kind", "rpm", "--package", "ostrevin",
        "--version", handoff.version, "--arch", "x86_64", "--tool", "/usr/bin/rpm", "--pubkey", "cHVi",
        "--signature", handoff.signature}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.kind);
    EXPECT_EQ(package_tool_command(c.kind, package, handoff), c.tool);
    const auto argv = package_install_command(c.kind, handoff);
    ASSERT_EQ(argv.front(), (dir / "pkexec").string());
    ASSERT_EQ(run_with_path(argv, dir / "decoys"), 0);
    EXPECT_EQ(lines_of(dir / "pkexec.args"), c.pkexec);
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(dir / "decoy"));

    // The install step reads back exactly what it was given.
    const auto request = parse_package_helper_arguments({argv.begin() + 2, argv.end()});
    EXPECT_EQ(request.kind, c.kind);
    EXPECT_EQ(request.version, handoff.version);
    EXPECT_EQ(request.signature, handoff.signature);
    EXPECT_EQ(request.tool, c.tool.front());
    EXPECT_FALSE(request.require_signed_version);
  }
  for (const std::vector<std::string>& bad : std::vector<std::vector<std::string>>{
           {},
           {"install-package", "--kind", "exe", "--package", "p", "--version", "1", "--arch", "x86_64", "--tool",
            "/t", "--pubkey", "k", "--signature", "s"},
           {"install-package", "--kind", "deb", "--package", "p", "--version", "1", "--arch", "x86_64", "--tool",
            "relative/tool", "--pubkey", "k", "--signature", "s"},
           {"install-package", "--kind", "deb", "--package", "p", "--version", "1", "--arch", "x86_64", "--tool",
            "/t", "--pubkey", "k"},
           {"install-package", "--kind", "deb", "--unknown", "x"},
       }) {
    EXPECT_THROW(parse_package_helper_arguments(bad), UpdateError) << bad.size();
  }
}

TEST(LinuxHandoff, InstallFailuresSayWhy) {
  const std::filesystem::path tool = "/usr/bin/apt-get";
  const struct {
    int wait_status;
    std::optional<std::string> reason;
  } cases[] = {
      {0, std::nullopt},
      {126 << 8, "The update was not installed: the password prompt was dismissed."},
      {127 << 8, "The update was not installed: administrator rights were not granted (not authorised, no "
                 "authentication agent, or `/usr/bin/apt-get` is missing)."},
      {100 << 8, "The update was not installed: the package tool refused it (`/usr/bin/apt-get` ended with status 100)."},
      {SIGKILL, "The update was not installed: the package tool was ended by signal 9."},
      {kHelperRefused << 8, "The update was refused: the package changed after it was verified, so it was not installed."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait_status);
    EXPECT_EQ(package_install_failure(c.wait_status, tool), c.reason);
  }
}

// An RPM lead and two headers (signature, then the package's), big-endian,
// with the string tags the check reads.
static std::string rpm_package(const std::string& name, const std::string& version, const std::string& arch) {
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto header = [&](const std::vector<std::pair<std::uint32_t, std::string>>& tags) {
    std::string index, data;
    for (const auto& [tag, value] : tags) {
      index += be32(tag) + be32(6) + be32(static_cast<std::uint32_t>(data.size())) + be32(1);
      data += value + '\0';
    }
    return std::string("\x8E\xAD\xE8\x01\0\0\0\0", 8) + be32(static_cast<std::uint32_t>(tags.size())) +
           be32(static_cast<std::uint32_t>(data.size())) + index + data;
  };
  std::string lead("\xED\xAB\xEE\xDB", 4);
  lead.resize(96, '\0');
  std::string signature = header({{1000, "unused"}});
  signature.resize((signature.size() + 7) & ~std::size_t{7}, '\0');
  return lead + signature + header({{1000, name}, {1001, version}, {1002, "1"}, {1022, arch}});
}

TEST(LinuxHandoff, PackagesMustBeOursTheAnnouncedVersionAndForThisMachine) {
  LinuxHandoff handoff;
  handoff.system.package_name = "ostrevin";
  handoff.version = "0.2.0";
  handoff.arch = "x86_64";
  const struct {
    std::string package;
    std::string refusal;  // part of it; empty: accepted
  } cases[] = {
      {rpm_package("ostrevin", "0.2.0", "x86_64"), ""},
      {rpm_package("ostrevin", "0.2.0", "noarch"), ""},
      {rpm_package("ostrevin-extra", "0.2.0", "x86_64"), "the package is `ostrevin-extra`"},
      {rpm_package("ostrevin", "0.1.9", "x86_64"), "the package is version 0.1.9"},
      {rpm_package("ostrevin", "0.2.0", "aarch64"), "built for `aarch64`, not for this machine (`x86_64`)"},
  };
  for (const auto& c : cases) {
    const auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(c.package.data()), c.package.size());
    std::string refusal;
    try {
      check_package_control("rpm", read_rpm_header(bytes), handoff);
    } catch (const ov::update::UpdateError& e) {
      refusal = e.what();
    }
    if (c.refusal.empty()) EXPECT_EQ(refusal, "");
    else EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
  }
  // A damaged header is refused, never read past its end.
  std::string cut = rpm_package("ostrevin", "0.2.0", "x86_64");
  cut.resize(cut.size() - 20);
  EXPECT_THROW(read_rpm_header(std::span(reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size())),
               ov::update::UpdateError);
}
