// Builds the Debian package from this build tree once and checks what a user's
// system gets from it: the files, their desktop metadata and the dependencies.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <set>
#include <string>
#include <vector>
#include <unistd.h>
#include <sys/wait.h>

#include "build_settings.hpp"
#include "command.hpp"

namespace fs = std::filesystem;

namespace {

// Key=value lines of the [Desktop Entry] group.
std::map<std::string, std::string> desktop_entry(const std::string& text) {
  std::map<std::string, std::string> entries;
  std::istringstream in(text);
  std::string line;
  bool in_group = false;
  while (std::getline(in, line)) {
    if (!line.empty() && line[0] == '[') {
      in_group = line == "[Desktop Entry]";
      continue;
    }
    const auto eq = line.find('=');
    if (in_group && eq != std::string::npos) entries[line.substr(0, eq)] = line.substr(eq + 1);
  }
  return entries;
}

// Width and height from a PNG's IHDR chunk; {0, 0} when it is no PNG.
std::pair<unsigned, unsigned> png_size(const std::string& bytes) {
  if (bytes.size() < 24 || bytes.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0 || bytes.compare(12, 4, "IHDR") != 0)
    return {0, 0};
  auto be32 = [&](size_t at) {
    unsigned v = 0;
    for (size_t i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(bytes[at + i]);
    return v;
  };
  return {be32(16), be32(20)};
}

// The Debian package that owns an installed library file, by its resolved path
// ("/lib/x86_64-linux-gnu/libc.so.6" -> "libc6"). dpkg records a path either
// with or without the /usr prefix, so both spellings are asked.
std::string owning_package(const std::string& path) {
  std::vector<std::string> candidates{path};
  if (path.rfind("/usr/", 0) == 0) candidates.push_back(path.substr(4));
  else candidates.push_back("/usr" + path);
  for (const auto& candidate : candidates) {
    const CommandResult r = run("dpkg -S " + shell_quote(candidate));
    if (r.status == 0) return r.output.substr(0, r.output.find_first_of(":,"));
  }
  return "";
}

// Where the dynamic loader finds each library the program names: "libc.so.6" ->
// "/lib/x86_64-linux-gnu/libc.so.6".
std::map<std::string, std::string> resolved_libraries(const fs::path& program) {
  std::map<std::string, std::string> paths;
  std::istringstream lines(run("ldd " + shell_quote(program.string())).output);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    std::string name, arrow, path;
    if (words >> name >> arrow >> path && arrow == "=>") paths[name] = path;
  }
  return paths;
}

// One package build per run; each step of the check is a scoped section so a
// failure says which part of the package is wrong.
TEST(DebianPackage, InstallsTheProgramWithItsDesktopIntegration) {
  const fs::path dir = fs::temp_directory_path() / ("ov-package-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{dir};

  const CommandResult cpack = run("cpack -G DEB --config " OSTREVIN_BINARY_DIR "/CPackConfig.cmake -B " +
                                  shell_quote(dir.string()));
  fs::path deb;
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().extension() == ".deb") deb = entry.path();
  ASSERT_TRUE(cpack.status == 0 && !deb.empty()) << cpack.output;
  const fs::path root = dir / "root";
  const CommandResult extract = run("dpkg-deb -x " + shell_quote(deb.string()) + " " + shell_quote(root.string()));
  ASSERT_EQ(extract.status, 0) << extract.output;

  auto field = [&](const std::string& name) {
    CommandResult r = run("dpkg-deb -f " + shell_quote(deb.string()) + " " + name);
    while (!r.output.empty() && r.output.back() == '\n') r.output.pop_back();
    return r.output;
  };
  const std::string id(ov::build::kIdentifier);

  {
    SCOPED_TRACE("name and version");
    // The project version as this build tree's CPack configuration records it.
    const std::string config = read_file(OSTREVIN_BINARY_DIR "/CPackConfig.cmake");
    const std::string key = "set(CPACK_PACKAGE_VERSION \"";
    const auto at = config.find(key);
    ASSERT_NE(at, std::string::npos);
    const std::string version = config.substr(at + key.size(), config.find('"', at + key.size()) - at - key.size());
    EXPECT_EQ(deb.filename().string(), "ostrevin_" + version + "_amd64.deb");
    EXPECT_EQ(field("Package"), "ostrevin");
    EXPECT_EQ(field("Version"), version);
    EXPECT_EQ(field("Architecture"), "amd64");
    EXPECT_EQ(field("Recommends"), "gnome-keyring, pkexec");
  }
  {
    SCOPED_TRACE("dependencies");
    // Every shared library the executable loads must come with the package,
    // or apt installs a program that cannot start.
    const std::string depends = field("Depends");
    // Package names of the list, alternatives included: "a (>= 1), b | c" -> a, b, c.
    std::set<std::string> depended;
    for (std::istringstream items(depends); !items.eof();) {
      std::string item;
      std::getline(items, item, ',');
      for (std::istringstream alternatives(item); !alternatives.eof();) {
        std::string alternative, name;
        std::getline(alternatives, alternative, '|');
        if (std::istringstream(alternative) >> name) depended.insert(name);
      }
    }
    const fs::path program = root / "usr/bin/ostrevin";
    const CommandResult needed = run("objdump -p " + shell_quote(program.string()));
    ASSERT_EQ(needed.status, 0) << needed.output;
    const auto paths = resolved_libraries(program);
    std::istringstream lines(needed.output);
    std::string word, library;
    int libraries = 0;
    while (lines >> word) {
      if (word != "NEEDED" || !(lines >> library)) continue;
      ++libraries;
      ASSERT_TRUE(paths.count(library)) << library << " is not found by the dynamic loader";
      const std::string package = owning_package(paths.at(library));
      ASSERT_FALSE(package.empty()) << paths.at(library) << " belongs to no installed package";
      EXPECT_TRUE(depended.count(package))
          << library << " (" << package << ") missing from Depends: " << depends;
    }
    EXPECT_GT(libraries, 0);
    // The programs the web engine's sandbox runs through.
    EXPECT_TRUE(depended.count("bubblewrap")) << depends;
    EXPECT_TRUE(depended.count("xdg-dbus-proxy")) << depends;
  }
  {
    SCOPED_TRACE("desktop entry");
    const fs::path desktop = root / "usr/share/applications" / (id + ".desktop");
    ASSERT_TRUE(fs::exists(desktop));
    const CommandResult validate = run("desktop-file-validate " + shell_quote(desktop.string()));
    EXPECT_EQ(validate.status, 0) << validate.output;
    EXPECT_EQ(validate.output, "");
    auto entry = desktop_entry(read_file(desktop));
    EXPECT_EQ(entry["Name"], "Ostrevin");
    EXPECT_EQ(entry["Categories"], "Game;");
    EXPECT_EQ(entry["Icon"], id);
    // The window class, the Wayland app id and the entry's name are one name.
    EXPECT_EQ(entry["StartupWMClass"], id);
    const fs::path program = root / "usr/bin" / entry["Exec"];
    ASSERT_TRUE(fs::is_regular_file(program)) << entry["Exec"];
    EXPECT_NE(fs::status(program).permissions() & fs::perms::others_exec, fs::perms::none);
  }
  {
    SCOPED_TRACE("install step of updates");
    // Where the updater's pkexec call expects it, root's, and not a
    // development build (the release mark is in the program).
    const fs::path helper = root / std::string(ov::build::kUpdateHelperPath).substr(1);
    ASSERT_TRUE(fs::is_regular_file(helper)) << helper;
    EXPECT_NE(fs::status(helper).permissions() & fs::perms::others_exec, fs::perms::none);
    const CommandResult listing = run("dpkg-deb -c " + shell_quote(deb.string()));
    EXPECT_NE(listing.output.find("root/root " ), std::string::npos);
    for (std::istringstream lines(listing.output); !lines.eof();) {
      std::string line;
      std::getline(lines, line);
      if (!line.empty()) EXPECT_NE(line.find(" root/root "), std::string::npos) << line;
    }
    EXPECT_NE(read_file(root / "usr/bin/ostrevin").find("OSTREVIN_BUILD_TRUST=release"), std::string::npos);
    // The password prompt names the update, not the step's command line.
    const std::string policy = read_file(root / "usr/share/polkit-1/actions" / (id + ".install-update.policy"));
    EXPECT_NE(policy.find("<action id=\"" + id + ".install-update\">"), std::string::npos) << policy;
    EXPECT_NE(policy.find("\"org.freedesktop.policykit.exec.path\">" + std::string(ov::build::kUpdateHelperPath) + "<"),
              std::string::npos)
        << policy;
    const CommandResult xml = run("python3 -c 'import sys, xml.dom.minidom; xml.dom.minidom.parse(sys.argv[1])' " +
                                  shell_quote((root / "usr/share/polkit-1/actions" / (id + ".install-update.policy")).string()));
    EXPECT_EQ(xml.status, 0) << xml.output;
  }
  {
    SCOPED_TRACE("icons");
    for (unsigned size : {32u, 64u, 128u, 256u, 512u}) {
      const std::string dim = std::to_string(size) + "x" + std::to_string(size);
      const fs::path icon = root / "usr/share/icons/hicolor" / dim / "apps" / (id + ".png");
      EXPECT_EQ(png_size(read_file(icon)), std::make_pair(size, size)) << icon;
    }
  }
  {
    SCOPED_TRACE("AppStream data");
    EXPECT_TRUE(fs::exists(root / "usr/share/metainfo" / (id + ".metainfo.xml")));
    // Checks the metainfo together with the desktop entry and icon it refers to.
    const CommandResult validate = run("appstreamcli validate-tree --no-net --pedantic " + shell_quote(root.string()));
    EXPECT_EQ(validate.status, 0) << validate.output;
  }
}

}  // namespace
