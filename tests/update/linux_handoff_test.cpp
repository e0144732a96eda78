/*
 * Tests the Linux side of installing an update from both ends: the command lines the updating
 * program builds, and the privileged install step that receives them. Most tests call the library
 * functions directly and compare argument lists or error texts. One instead runs a built helper
 * binary as a child process, with shell scripts standing in for pkexec, apt-get and dpkg-query.
 * What the scripts and the child write into the temporary directory tells the test what was run
 * and what was said. Scripts and environment variables must therefore be in place before the fork,
 * since the child takes over the environment as it is at that moment.
 */
#include "update/linux_handoff.hpp"
#include "update/update_error.hpp"
#include "update/package_helper.hpp"

#include "../support/update_fixtures.hpp"

#include <gtest/gtest.h>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace ov::update;
using namespace ov::testing;

namespace {

// The body becomes plain shell text below the interpreter line, so paths spliced into it are read
// by the shell. The mode has to include the execute bits because the scripts are started by path,
// not handed to `sh`.
void make_script(const std::filesystem::path& path, const std::string& body) {
  write_file(path, "#!/bin/sh\n" + body + "\n");
  ::chmod(path.c_str(), 0755);
}

// Runs argv with `bin` first in PATH and waits for it.
int run_with_path(const std::vector<std::string>& argv, const std::filesystem::path& bin) {
  // The child leaves this branch only through a successful execvp or through _exit. Were it to
  // return, a second copy of the test program would go on running the remaining tests.
  const pid_t pid = fork();
  if (pid == 0) {
    // Changed in the child only, so the test program keeps its own PATH. A bare name such as
    // `pkexec` would now find the decoy in `bin`; a name holding a slash is not searched for at
    // all.
    const std::string path = bin.string() + ":" + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
    setenv("PATH", path.c_str(), 1);
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    // exec finds the end of the arguments by this null. The pointers borrow from `argv`, which
    // outlives the call.
    raw.push_back(nullptr);
    execvp(raw[0], raw.data());
    // Reached only when execvp failed. 127 is what a shell reports for a command it cannot find,
    // and _exit skips the exit handlers and buffered output inherited from the parent.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // An exit status lies between 0 and 255, so -1 can only mean that the child did not end by
  // exiting.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// The newline ending the last line adds no empty entry: `a\nb\n` gives two lines. An argument that
// itself held a newline would be counted as two.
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
  // Version, signature and package path hold command substitutions, spaces and a semicolon. If a
  // shell read one of them as text, it would arrive split or expanded and no longer equal the
  // original string.
  handoff.version = "0.2.0-$(touch pwned)";
  handoff.arch = "x86_64";
  handoff.signature = "c2ln `id` ;";
  const auto package = dir / "we ird $(touch pwned) `id`.deb";

  // The path, spaces included, stays a single element. With `--no-remove` apt gives up rather than
  // remove another package, and `--replacepkgs` lets rpm install a package that is already there.
  EXPECT_EQ(package_tool_command("deb", package, handoff),
            (std::vector<std::string>{"/usr/bin/apt-get", "install", "-y", "--no-remove", package.string()}));
  EXPECT_EQ(package_tool_command("rpm", package, handoff),
            (std::vector<std::string>{"/usr/bin/rpm", "-U", "--replacepkgs", package.string()}));
  for (const char* kind : {"deb", "rpm"}) {
    SCOPED_TRACE(kind);
    // The install step is told the version and the signature, nothing else:
    // what it trusts is its own.
    const auto argv = package_install_command(kind, handoff);
    ASSERT_EQ(argv.front(), (dir / "pkexec").string());
    ASSERT_EQ(run_with_path(argv, dir / "decoys"), 0);
    EXPECT_EQ(lines_of(dir / "pkexec.args"),
              (std::vector<std::string>{"/usr/libexec/ostrevin/ostrevin-update-helper", "install-package", "--version",
                                        handoff.version, "--signature", handoff.signature}));
    EXPECT_FALSE(std::filesystem::exists(dir / "pwned"));
    EXPECT_FALSE(std::filesystem::exists(dir / "decoy"));
  }
}

// The install step reads back what the program gives it, and only that: the
// version strictly as a version, and no option that would let its caller name
// the key, the package or the tool.
TEST(LinuxHandoff, InstallStepArgumentsAreTheVersionAndTheSignatureOnly) {
  using Args = std::vector<std::string>;
  // A round trip: what the program's side writes, the step's side must read back unchanged. The
  // signature is carried as it stands, whatever characters it holds, while the version has to pass
  // the parser.
  const Args given = package_helper_arguments({"1.2.3-rc.1+build.7", "c2ln `id` ;"});
  const auto request = parse_package_helper_arguments(given);
  EXPECT_EQ(request.version, "1.2.3-rc.1+build.7");
  EXPECT_EQ(request.signature, "c2ln `id` ;");

  // Unless a row is about a missing part, it is a complete request with one thing wrong. An option
  // at the very end is reported as lacking its value, not as absent, and an empty version counts
  // as given but malformed. `v1.0.0` is refused here although the manifest reader accepts a
  // leading `v`, so the version has to be passed on in its parsed form.
  const struct {
    Args args;
    std::string message;
  } refused[] = {
      {{}, "usage: install-package"},
      {{"install", "--version", "1.0.0", "--signature", "s"}, "usage: install-package"},
      {{"install-package", "--version", "1.0.0"}, "--version and --signature are required"},
      {{"install-package", "--version", "1.0.0", "--signature"}, "--signature needs a value"},
      {{"install-package", "--version", "1.0.0", "--signature", "s", "--version", "2.0.0"}, "--version is given twice"},
      {{"install-package", "--version", "1.0.0", "--signature", "s", "extra"}, "unknown argument `extra`"},
      {{"install-package", "--pubkey", "k", "--version", "1.0.0", "--signature", "s"}, "unknown argument `--pubkey`"},
      {{"install-package", "--version", "1.0.0", "--signature", "s", "--package", "p"}, "unknown argument `--package`"},
      {{"install-package", "--version", "1.0.0", "--signature", "s", "--tool", "/bin/sh"}, "unknown argument `--tool`"},
      {{"install-package", "--version", "1.0.0", "--signature", "s", "--kind", "rpm"}, "unknown argument `--kind`"},
      {{"install-package", "--version", "../../etc/x", "--signature", "s"}, "`../../etc/x` is not a version"},
      {{"install-package", "--version", "1.0.0/../../x", "--signature", "s"}, "`1.0.0/../../x` is not a version"},
      {{"install-package", "--version", "v1.0.0", "--signature", "s"}, "`v1.0.0` is not a version"},
      {{"install-package", "--version", "01.0.0", "--signature", "s"}, "`01.0.0` is not a version"},
      {{"install-package", "--version", "", "--signature", "s"}, "`` is not a version"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    try {
      parse_package_helper_arguments(c.args);
      // Reached only if the parser returned normally. The failure is not fatal, so the remaining
      // rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const UpdateError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
  }
}

TEST(LinuxHandoff, OnlyANewerVersionThanTheInstalledOneIsInstalled) {
  // The comparison goes by precedence alone, so build metadata does not make a version newer:
  // `1.0.0+other` over `1.0.0` is refused, though compare_versions would rank it higher. `1:0.1`,
  // with its Debian epoch, does not parse as a version, and what cannot be compared is refused.
  const struct {
    const char* version;
    const char* installed;
    const char* refusal;  // part of the message; null: accepted
  } cases[] = {
      {"0.2.0", "0.1.10", nullptr},
      {"0.10.0", "0.9.0", nullptr},           // numbers, not text
      {"1.0.0", "1.0.0-rc.2", nullptr},       // the release after its candidates
      {"0.1.10", "0.1.10", "version 0.1.10 is not newer than the installed version 0.1.10"},
      {"0.1.9", "0.1.10", "version 0.1.9 is not newer than the installed version 0.1.10"},
      {"1.0.0-rc.1", "1.0.0", "not newer"},
      {"1.0.0+other", "1.0.0", "not newer"},  // a new build of the same version
      {"0.2.0", "1:0.1", "the installed version 1:0.1 cannot be compared with 0.2.0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.version) + " over " + c.installed);
    try {
      check_newer_than_installed(c.version, c.installed);
      // Getting here means the version was accepted, which is right only for rows without a
      // refusal text.
      EXPECT_EQ(c.refusal, nullptr);
    } catch (const UpdateError& e) {
      // Has to be fatal: the next line builds a search string from `refusal`, which must not be
      // null.
      ASSERT_NE(c.refusal, nullptr) << e.what();
      EXPECT_NE(std::string(e.what()).find(c.refusal), std::string::npos) << e.what();
    }
  }
  // The last two fields are the install tool and the query tool; rpm serves as both. dpkg-query is
  // asked for the status as well as the version, because dpkg can still know a package that was
  // removed and is no longer installed.
  PackageHelperTrust trust{"deb", "ostrevin", "k", "x86_64", "/usr/bin/apt-get", "/usr/bin/dpkg-query"};
  EXPECT_EQ(installed_version_command(trust),
            (std::vector<std::string>{"/usr/bin/dpkg-query", "-W", "-f=${db:Status-Status} ${Version}", "ostrevin"}));
  trust = {"rpm", "ostrevin", "k", "x86_64", "/usr/bin/rpm", "/usr/bin/rpm"};
  EXPECT_EQ(installed_version_command(trust),
            (std::vector<std::string>{"/usr/bin/rpm", "-q", "--qf", "%{VERSION}", "ostrevin"}));
}

namespace {

// Runs `argv` with `input` as its standard input and its error output into
// `errors`; answers its exit status.
int run_with_input(const std::vector<std::string>& argv, const std::filesystem::path& input,
                   const std::filesystem::path& errors) {
  // Unlike run_with_path, this feeds the child a file on standard input and keeps its error
  // output. The descriptors are replaced in the child alone, so the test's own streams stay as
  // they were.
  const pid_t pid = fork();
  if (pid == 0) {
    const int in = ::open(input.c_str(), O_RDONLY);
    // Truncated on opening, so the file holds the messages of the latest run and nothing from the
    // case before.
    const int err = ::open(errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // 121 stands for a file that could not be opened and 122 for a program that could not be
    // started, so a failed set-up can be told apart by its status.
    if (in < 0 || err < 0) _exit(121);
    ::dup2(in, 0);
    ::dup2(err, 2);
    std::vector<char*> raw;
    for (const auto& a : argv) raw.push_back(const_cast<char*>(a.c_str()));
    raw.push_back(nullptr);
    // No PATH search here: the first argument must be a path to the program.
    execv(raw[0], raw.data());
    _exit(122);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

// Any process of the user can start the install step through pkexec with
// arguments of its choosing; the password prompt looks the same. Here such a
// process does, through the stand-in prompt (which runs what it is given, as
// pkexec does once the password is typed): the step (its test build, which
// trusts the development key and runs stand-ins for dpkg-query and apt-get)
// refuses, with a clear reason, a package signed with another key, another
// package, an older version, a version that would lead elsewhere and every
// argument it does not take, and apt never runs. The real update still does.
TEST(LinuxHandoff, TheInstallStepTrustsOnlyWhatItWasBuiltWith) {
  TempDir dir;
  // OV_TEST_UPDATE_HELPER names another build of the step, e.g. an older one
  // to see which of these it lets through.
  const std::string helper =
      std::getenv("OV_TEST_UPDATE_HELPER") ? std::getenv("OV_TEST_UPDATE_HELPER") : OSTREVIN_TEST_UPDATE_HELPER;
  const auto log = dir / "calls";
  // `exec` replaces the shell with the helper, so the helper's exit status and the redirected
  // standard input pass straight through, as if it had been started directly.
  make_script(dir / "pkexec", "exec \"$@\"");
  // The empty loop walks over the arguments and leaves the final one, the package path, in `last`.
  // The copy lets the test compare the very bytes apt was given.
  make_script(dir / "apt-get", "echo \"apt-get $*\" >> " + log.string() + "; for last; do :; done; cp \"$last\" " +
                                   (dir / "installed.deb").string());
  // Answers in the form the query asks for, status and then version. With 0.1.10 installed, 0.1.9
  // counts as older and 0.2.0 as newer in the cases below.
  make_script(dir / "dpkg-query", "printf 'installed 0.1.10\\n'");
  // The helper inherits these through fork and exec, so they must be set before the first run.
  setenv("OV_TEST_APT_GET", (dir / "apt-get").c_str(), 1);
  setenv("OV_TEST_DPKG_QUERY", (dir / "dpkg-query").c_str(), 1);

  const MinisignKey maker = development_minisign_key(OSTREVIN_SOURCE_DIR);
  const MinisignKey stranger = make_minisign_key(dir.path(), "stranger");
  // Numbers the package files, so that all of them exist side by side until the cases are run.
  int count = 0;
  // A package file and its signature text.
  auto sign = [&](const MinisignKey& key, const std::string& bytes, const std::string& version) {
    // The version goes into the text signed along with the file and is chosen separately from the
    // package's contents, so the two can be made to disagree.
    const auto file = dir / ("package-" + std::to_string(++count) + ".deb");
    write_file(file, bytes);
    return std::pair{file, key.sign(file, "timestamp:1\tversion:" + version)};
  };
  const std::string ours = make_deb(dir.path(), "ostrevin", "0.2.0", "amd64");
  // Same bytes and same version as the next package, which differs only in its key. A refusal of
  // that one can therefore come only from the signature.
  const auto [good, good_signature] = sign(maker, ours, "0.2.0");
  const auto [strangers, strangers_signature] = sign(stranger, ours, "0.2.0");
  const auto [other_name, other_name_signature] =
      sign(maker, make_deb(dir.path(), "ostrevin-tools", "0.2.0", "amd64"), "0.2.0");
  // Properly signed and for the right package, so only the comparison with the installed version
  // is left to stop it.
  const auto [older, older_signature] = sign(maker, make_deb(dir.path(), "ostrevin", "0.1.9", "amd64"), "0.1.9");
  // Used as part of a file name, this would climb out of its directory; the argument parser has to
  // stop it before that.
  const std::string away = "../../../../tmp/ov-away";
  // Signed for a version that is no version (the maker would never; the key
  // is the only thing that makes it so here).
  const auto [leading_away, leading_away_signature] = sign(maker, ours, away);
  const std::string stranger_key = stranger.pubkey_setting();
  const std::string apt = (dir / "apt-get").string();

  using Args = std::vector<std::string>;
  // The status tells the kinds of refusal apart: kHelperUsage for the arguments, kHelperRefused
  // for the package or its signature, kHelperNotNewer for the version. Rows with several unknown
  // options expect the first one, `--kind`, to be named, so the values after it play no part. Only
  // the last row gets as far as apt.
  const struct {
    const char* name;
    std::filesystem::path input;
    Args args;      // after the step's path
    int status;
    std::string error;  // part of what the step says; empty: installed
  } cases[] = {
      {"signed with another key", strangers, {"install-package", "--version", "0.2.0", "--signature",
                                              strangers_signature},
       kHelperRefused, "The signature was created with a different key than the one provided"},
      {"another key named by the caller", strangers,
       {"install-package", "--kind", "deb", "--package", "ostrevin", "--version", "0.2.0", "--arch", "x86_64",
        "--tool", apt, "--pubkey", stranger_key, "--signature", strangers_signature},
       kHelperUsage, "unknown argument `--kind`: the install step takes only --version and --signature"},
      {"another package", other_name, {"install-package", "--version", "0.2.0", "--signature", other_name_signature},
       kHelperRefused, "the package is `ostrevin-tools`, not this program (`ostrevin`)"},
      {"another package named by the caller", other_name,
       {"install-package", "--version", "0.2.0", "--signature", other_name_signature, "--package", "ostrevin-tools"},
       kHelperUsage, "unknown argument `--package`"},
      {"an older version", older, {"install-package", "--version", "0.1.9", "--signature", older_signature},
       kHelperNotNewer, "version 0.1.9 is not newer than the installed version 0.1.10"},
      {"an older version, the old way", older,
       {"install-package", "--kind", "deb", "--package", "ostrevin", "--version", "0.1.9", "--arch", "x86_64",
        "--tool", apt, "--pubkey", maker.pubkey_setting(), "--signature", older_signature, "--require-signed-version"},
       kHelperUsage, "unknown argument `--kind`"},
      {"a version holding ../", leading_away, {"install-package", "--version", away, "--signature",
                                               leading_away_signature},
       kHelperUsage, "`" + away + "` is not a version"},
      {"a version holding ../, the old way", leading_away,
       {"install-package", "--kind", "deb", "--package", "ostrevin", "--version", away, "--arch", "x86_64", "--tool",
        apt, "--pubkey", maker.pubkey_setting(), "--signature", leading_away_signature},
       kHelperUsage, "unknown argument `--kind`"},
      {"a tool named by the caller", good,
       {"install-package", "--version", "0.2.0", "--signature", good_signature, "--tool", apt},
       kHelperUsage, "unknown argument `--tool`"},
      {"an argument too many", good, {"install-package", "--version", "0.2.0", "--signature", good_signature, "x"},
       kHelperUsage, "unknown argument `x`"},
      {"the version given twice", good,
       {"install-package", "--version", "0.1.9", "--version", "0.2.0", "--signature", good_signature},
       kHelperUsage, "--version is given twice"},
      {"the real update", good, {"install-package", "--version", "0.2.0", "--signature", good_signature}, 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are cleared before each run, since a leftover from an earlier case would be taken
    // for this one's. Removing a file that does not exist is not an error.
    std::filesystem::remove(log);
    std::filesystem::remove(dir / "installed.deb");
    Args argv{(dir / "pkexec").string(), helper};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const int status = run_with_input(argv, c.input, dir / "errors");
    const std::string errors = read_file(dir / "errors");
    EXPECT_EQ(status, c.status) << errors;
    if (c.error.empty()) {
      EXPECT_EQ(errors, "");
      // Byte for byte what was signed, so nothing was altered between standard input and apt.
      EXPECT_EQ(read_file(dir / "installed.deb"), ours);
      const auto calls = lines_of(log);
      ASSERT_EQ(calls.size(), 1u);
      // The inputs are called `package-N.deb`, so a path ending in `/ostrevin.deb` shows that apt
      // got a file named by the helper, under an absolute path.
      EXPECT_TRUE(calls[0].starts_with("apt-get install -y --no-remove /")) << calls[0];
      EXPECT_TRUE(calls[0].ends_with("/ostrevin.deb")) << calls[0];
    } else {
      EXPECT_NE(errors.find("update helper: "), std::string::npos) << errors;
      EXPECT_NE(errors.find(c.error), std::string::npos) << errors;
      EXPECT_FALSE(std::filesystem::exists(log)) << "apt was started";
    }
  }
  // Later tests in the same process would otherwise inherit paths into a directory belonging to
  // this test.
  unsetenv("OV_TEST_APT_GET");
  unsetenv("OV_TEST_DPKG_QUERY");
}

TEST(LinuxHandoff, InstallFailuresSayWhy) {
  const std::filesystem::path tool = "/usr/bin/apt-get";
  // Raw values as waitpid delivers them on Linux: `100 << 8` is an exit with status 100, while a
  // bare SIGKILL is 9 in the low bits and means death by that signal. 126 and 127 are pkexec's own
  // statuses, so the helper's must differ from them to get their own messages.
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
      {kHelperNotNewer << 8, "The update was refused: it is not newer than the version installed on this system."},
      {kHelperUsage << 8, "The update was not installed: the privileged install step did not accept the request."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wait_status);
    // Stays empty when nothing is thrown, so one comparison covers both success and the exact
    // wording of a failure.
    std::optional<std::string> refused;
    try {
      check_package_installed(c.wait_status, tool);
    } catch (const UpdateError& e) {
      refused = e.what();
    }
    EXPECT_EQ(refused, c.reason);
  }
}

// An RPM lead and two headers (signature, then the package's), big-endian,
// with the string tags the check reads.
static std::string rpm_package(const std::string& name, const std::string& version, const std::string& arch) {
  // Each cast keeps the low eight bits of the shifted value: 1000 becomes the bytes 00 00 03 E8.
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
                       static_cast<char>(v)};
  };
  auto header = [&](const std::vector<std::pair<std::uint32_t, std::string>>& tags) {
    std::string index, data;
    for (const auto& [tag, value] : tags) {
      // One 16-byte index entry: tag, type 6 for a string, offset into the data, count. The offset
      // is taken before the value is appended, so after `ostrevin` and its zero byte the version
      // starts at 9, and after `0.2.0` the release starts at 15.
      index += be32(tag) + be32(6) + be32(static_cast<std::uint32_t>(data.size())) + be32(1);
      data += value + '\0';
    }
    // The length is given because the literal holds zero bytes; without it the string would end at
    // the first one.
    return std::string("\x8E\xAD\xE8\x01\0\0\0\0", 8) + be32(static_cast<std::uint32_t>(tags.size())) +
           be32(static_cast<std::uint32_t>(data.size())) + index + data;
  };
  std::string lead("\xED\xAB\xEE\xDB", 4);
  // The lead has a fixed size of 96 bytes, and the first header starts right after it.
  lead.resize(96, '\0');
  std::string signature = header({{1000, "unused"}});
  // The signature header is padded to a multiple of eight: 16 bytes of preamble, 16 of index and 7
  // of data make 39, rounded up to 40. The package's header is expected at that boundary, so
  // without the padding it would be looked for in the wrong place.
  signature.resize((signature.size() + 7) & ~std::size_t{7}, '\0');
  // Tag 1000 occurs in both headers. A reader that stopped at the first one would report a package
  // named `unused`.
  return lead + signature + header({{1000, name}, {1001, version}, {1002, "1"}, {1022, arch}});
}

TEST(LinuxHandoff, PackagesMustBeOursTheAnnouncedVersionAndForThisMachine) {
  LinuxHandoff handoff;
  handoff.system.package_name = "ostrevin";
  handoff.version = "0.2.0";
  handoff.arch = "x86_64";
  // Each refused row differs from the first one in a single field, so its message can only come
  // from the check on that field. `noarch` fits every machine.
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
    // The empty text needs an exact comparison, because searching for an empty string succeeds in
    // any message.
    if (c.refusal.empty()) EXPECT_EQ(refusal, "");
    else EXPECT_NE(refusal.find(c.refusal), std::string::npos) << refusal;
  }
  // A damaged header is refused, never read past its end.
  std::string cut = rpm_package("ostrevin", "0.2.0", "x86_64");
  // The data of the second header is 24 bytes long (9 + 6 + 2 + 7), of which 4 remain. Its
  // preamble still announces 24, so the reader has to check that size against the buffer.
  cut.resize(cut.size() - 20);
  EXPECT_THROW(read_rpm_header(std::span(reinterpret_cast<const std::uint8_t*>(cut.data()), cut.size())),
               ov::update::UpdateError);
}
