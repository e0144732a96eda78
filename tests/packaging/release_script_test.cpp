// tools/release/release.sh signs with the real minisign and writes latest.json; the
// program's own manifest reader and signature check must accept the result,
// and refuse it once anything in it has been changed.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "command.hpp"
#include "update/manifest.hpp"
#include "update/signature.hpp"

namespace fs = std::filesystem;
using ov::update::PlatformIdentity;
using ov::update::UpdateError;

namespace {

// The path is joined by literal concatenation, so the macro has to expand to a string literal. The
// script is run straight from the source tree.
const std::string kScript = OSTREVIN_SOURCE_DIR "/tools/release/release.sh";

// Binary mode and the string's own length keep line ends and embedded zero bytes as given. The
// stream is a temporary that closes at the end of the statement, so a command started next already
// sees the whole file.
void write_file(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Each char is converted to its value modulo 256, so a byte such as 0xC3 arrives as 195 even where
// char is signed.
std::vector<std::uint8_t> bytes_of(const std::string& text) { return {text.begin(), text.end()}; }

// Turns the throwing check into a string that can be compared: empty means accepted, anything else
// is the refusal's text. Only UpdateError is caught; another exception would leave the test body
// and be reported by gtest as a failure.
std::string verify_error(const std::vector<std::uint8_t>& data, const std::string& signature,
                         const std::string& pubkey, const std::string& version) {
  try {
    ov::update::verify_update_signature(data, signature, pubkey, version, /*require_signed_version=*/true);
    return "";
  } catch (const UpdateError& e) {
    return e.what();
  }
}

// Gives each test its own directory with two key pairs and one release package. A test runs the
// script on a file in that directory and then reads what it left under "out", which the fixture
// does not create itself.
class ReleaseScript : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps parallel test processes apart and the test name keeps the tests of one
    // process apart, for example "ov-release-4711-SignsAnyFileGivenItsVersion".
    dir_ = fs::temp_directory_path() / ("ov-release-" + std::to_string(getpid()) + "-" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Process ids are reused, so a run that was killed before TearDown may have left this
    // directory behind. A missing directory is no error here.
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    make_key("release");
    // A valid but unrelated pair. It stands in where the secret and public key must not match, and
    // where a good signature is checked against the wrong key.
    make_key("other");
    // release() has this file name built in, so the tests that call it depend on this package.
    build_package("ostrevin_0.1.11_amd64.deb", "OSTREVIN_BUILD_TRUST=release");
  }

  // A small but real Debian package: the script reads its version and
  // architecture from the control data, and how it was built from the mark
  // in its program (none when `mark` is empty: no program at all).
  void build_package(const std::string& name, const std::string& mark) {
    // The tree is named after the package file, so packages of different names do not share
    // contents.
    const fs::path tree = dir_ / ("pkg-" + name);
    // RefusesDevelopmentBuilds rebuilds "dev.deb" for each case. Without this, the program of an
    // earlier case would still be in the tree when the empty mark asks for a package with no
    // program.
    fs::remove_all(tree);
    fs::create_directories(tree / "DEBIAN");
    fs::create_directories(tree / "usr/share/doc/ostrevin");
    // The version is fixed whatever file name is passed in. The tests expect this 0.1.11 in the
    // manifest, and "--version 0.1.12" is refused because it contradicts it.
    write_file(tree / "DEBIAN/control",
               "Package: ostrevin\nVersion: 0.1.11\nArchitecture: amd64\n"
               "Maintainer: Test <test@ostrevin.example>\nDescription: test package\n");
    // Gives the package a file to install even when no program is added.
    write_file(tree / "usr/share/doc/ostrevin/README", std::string(4096, 'x'));
    if (!mark.empty()) {
      // The lengths are explicit because a plain C string would end at its first zero: the first
      // piece would shrink from 6 bytes to 4 and the second to none. The literal is split after
      // \x7f because E is a hex digit and would otherwise be read as part of the escape.
      fs::create_directories(tree / "usr/bin");
      // Binary bytes around the mark, as in a compiled program.
      write_file(tree / "usr/bin/ostrevin", std::string("\x7f" "ELF\0\x01", 6) + mark + std::string("\0\x02rest", 6));
    }
    // The ownership option records the files as root's, so the test needs no root rights to build
    // the package.
    const CommandResult built = run("dpkg-deb --root-owner-group -b " + shell_quote(tree.string()) + " " +
                                    shell_quote((dir_ / name).string()));
    // A failed ASSERT leaves only this helper. When it is called from SetUp the remaining steps
    // there still run, but gtest then skips the test body.
    ASSERT_EQ(built.status, 0) << built.output;
  }
  // Also runs after a failed test, so the secret keys and packages do not stay in the temporary
  // directory.
  void TearDown() override { fs::remove_all(dir_); }

  // -W creates the key without a password, so neither this call nor the later signing has to ask
  // for one. -f allows an existing key file to be replaced.
  void make_key(const std::string& name) {
    const CommandResult r = run("minisign -G -W -f -p " + shell_quote((dir_ / (name + ".pub")).string()) + " -s " +
                                shell_quote((dir_ / (name + ".key")).string()));
    ASSERT_EQ(r.status, 0) << r.output;
  }
  // The public key is handed to the signature check as the whole .pub file in base64. -w0 keeps it
  // on one line with no newline at the end, so the output can be used as it is.
  std::string pubkey_text(const std::string& name) {
    return run("base64 -w0 " + shell_quote((dir_ / (name + ".pub")).string())).output;
  }

  // Both key variables are removed from the environment; otherwise a key set on the developer's
  // machine would fill in what the "no signing key" and "no public key" cases leave out. With
  // /dev/null as input, a question from the script meets the end of input instead of blocking the
  // test. extra_args goes to the shell unchanged, so callers quote their own paths.
  CommandResult release(const std::string& extra_args) {
    return run("env -u OSTREVIN_MINISIGN_KEY -u OSTREVIN_UPDATER_PUBKEY " + shell_quote(kScript) +
               " --artifact " + shell_quote((dir_ / "ostrevin_0.1.11_amd64.deb").string()) + " --out " +
               shell_quote((dir_ / "out").string()) + " " + extra_args + " </dev/null");
  }
  // The two names are separate so that a mismatched pair can be asked for: key_args("other",
  // "release") signs with one key and offers the public half of another.
  std::string key_args(const std::string& secret, const std::string& pub) {
    return "--key " + shell_quote((dir_ / (secret + ".key")).string()) + " --pubkey-file " +
           shell_quote((dir_ / (pub + ".pub")).string());
  }

  fs::path dir_;
};

TEST_F(ReleaseScript, TheUpdaterAcceptsWhatItPublishesAndRefusesAChangedByte) {
  // Line break, quotes, tab and accented letters are what a hand-written JSON file gets wrong
  // first. The comparison with manifest.notes below shows that they survive the round trip.
  const std::string notes = "Faster start.\n\"Quoted\" text, a tab\there and ação.";
  write_file(dir_ / "notes.txt", notes);
  const CommandResult r = release(key_args("release", "release") +
                                  " --base-url https://127.0.0.1:8443/desktop --date 2026-01-31T18:00:00Z"
                                  " --notes-file " + shell_quote((dir_ / "notes.txt").string()));
  ASSERT_EQ(r.status, 0) << r.output;

  // The raw JSON is kept next to the parsed manifest: it shows which keys were written and how the
  // version is spelled, while the manifest shows what the program understands.
  const auto document = nlohmann::json::parse(read_file(dir_ / "out/latest.json"));
  const auto manifest = ov::update::read_release_manifest(document);
  EXPECT_EQ(manifest.version.to_string(), "0.1.11");
  EXPECT_EQ(manifest.notes, notes);
  // ASSERT rather than EXPECT, because the next check dereferences the optional.
  ASSERT_TRUE(manifest.pub_date.has_value());
  EXPECT_EQ(ov::update::format_rfc3339(*manifest.pub_date), "2026-01-31T18:00:00Z");
  ASSERT_TRUE(manifest.platforms.has_value()) << "expected the static shape";

  // The deb build picks its own key; other Linux builds of this architecture
  // fall back to the plain one and get the same file.
  const std::string url = "https://127.0.0.1:8443/desktop/ostrevin_0.1.11_amd64.deb";
  for (const char* kind : {"deb", "rpm", "unknown"}) {
    SCOPED_TRACE(kind);
    const auto entry = ov::update::select_platform_entry(manifest, std::nullopt, PlatformIdentity{"linux", "x86_64", kind});
    EXPECT_EQ(entry.url, url);
  }
  // The address check above would also pass for "deb" through the fallback, so the key itself is
  // looked up here.
  EXPECT_TRUE(document["platforms"].contains("linux-x86_64-deb"));

  const auto entry = ov::update::select_platform_entry(manifest, std::nullopt, PlatformIdentity{"linux", "x86_64", "deb"});
  const std::string published = read_file(dir_ / "out/ostrevin_0.1.11_amd64.deb");
  // The published copy must equal the input byte for byte. The test stops here if it does not,
  // since the signature checks below all work on this copy.
  ASSERT_EQ(published, read_file(dir_ / "ostrevin_0.1.11_amd64.deb"));
  const std::string pubkey = pubkey_text("release");
  const std::string announced = document["version"];
  // The unchanged file has to pass first; otherwise the refusals below could come from a signature
  // that fits nothing.
  EXPECT_EQ(verify_error(bytes_of(published), entry.signature, pubkey, announced), "");

  std::string changed = published;
  // Flips the lowest bit of the middle byte, so 0x61 would become 0x60. The length stays the same,
  // and the appended newline below covers a changed length.
  changed[changed.size() / 2] ^= 0x01;
  EXPECT_EQ(verify_error(bytes_of(changed), entry.signature, pubkey, announced), "The signature verification failed");
  EXPECT_EQ(verify_error(bytes_of(published + "\n"), entry.signature, pubkey, announced),
            "The signature verification failed");
  // The signed trusted comment names the version, so a manifest that
  // announces another one is caught too.
  EXPECT_EQ(verify_error(bytes_of(published), entry.signature, pubkey, "0.1.12"),
            "The update was signed for version 0.1.11 but the update endpoint announced version 0.1.12. "
            "The endpoint response may have been tampered with to force installing a different release.");
  // An unrelated key gets its own message, distinct from the one for changed data.
  EXPECT_EQ(verify_error(bytes_of(published), entry.signature, pubkey_text("other"), announced),
            "The signature was created with a different key than the one provided");
}

TEST_F(ReleaseScript, RefusesToPublishWhatTheProgramWouldReject) {
  // The arguments are built with key_args and dir_, so the table has to stay inside the test body,
  // after SetUp has set the directory.
  struct Case {
    std::string args;
    std::string message;  // part of the script's error text
  } cases[] = {
      {"--pubkey-file " + shell_quote((dir_ / "release.pub").string()) + " --base-url https://127.0.0.1/",
       "no signing key"},
      {"--key " + shell_quote((dir_ / "release.key").string()) + " --base-url https://127.0.0.1/", "no public key"},
      // A secret key that does not belong to the key the program carries
      // would publish an update no installed program can verify.
      {key_args("other", "release") + " --base-url https://127.0.0.1/", "do not belong together"},
      {key_args("release", "release") + " --base-url http://127.0.0.1/", "--base-url must be an https:// URL"},
      {key_args("release", "release") + " --base-url https://127.0.0.1/ --version 0.1.12", "differs from the package"},
      {key_args("release", "release") + " --base-url https://127.0.0.1/ --date 31.01.2026", "RFC 3339"},
      // wine proves the Windows program only against a stand-in engine: a
      // release says who checked it on real Windows, when and on which.
      {key_args("release", "release") + " --base-url https://127.0.0.1/ --version 0.2.0 --windows",
       "no Windows release without a check on a real Windows machine"},
      {key_args("release", "release") + " --base-url https://127.0.0.1/ --version 0.2.0 --windows"
       " --checked-on-windows 'Ana Silva'", "--checked-on-windows says who checked the program, when and on which"},
      {key_args("release", "release") + " --base-url https://127.0.0.1/ --version 0.2.0 --windows"
       " --checked-on-windows 'Ana Silva, , Windows 11'", "--checked-on-windows says who checked"},
      {key_args("release", "release") + " --base-url https://127.0.0.1/"
       " --checked-on-windows 'Ana Silva, 2026-01-30, Windows 11 23H2'", "--checked-on-windows goes with --windows"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const CommandResult r = release(c.args);
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    // The cases share one output directory that is not cleared between them, so a manifest left by
    // one refused run would also fail the cases after it.
    EXPECT_FALSE(fs::exists(dir_ / "out/latest.json"));
  }
}

// A development build (automation on, or an extra certificate authority
// trusted) is never published; a package whose program cannot say how it was
// built neither. The update end-to-end check signs its own throw-away
// development packages only by saying so.
TEST_F(ReleaseScript, RefusesDevelopmentBuilds) {
  struct Case {
    // An empty mark makes build_package leave the program out, which is a different refusal from a
    // program that has no mark.
    std::string mark;
    // Serves as input and as expected result: it adds the option to the command, and the run must
    // succeed and publish exactly when it is set.
    bool allow_test_build;
    std::string message;  // part of the script's output; empty: published
  } cases[] = {
      {"OSTREVIN_BUILD_TRUST=development (automation on)", false,
       "is a development build (development (automation on))"},
      {"OSTREVIN_BUILD_TRUST=development (extra certificate authority)", false,
       "Releases are built with OSTREVIN_AUTOMATION=OFF and no OSTREVIN_EXTRA_CA_FILE"},
      {"no mark here", false, "carries no OSTREVIN_BUILD_TRUST mark"},
      {"", false, "holds no program /usr/bin/ostrevin"},
      {"OSTREVIN_BUILD_TRUST=development (automation on, extra certificate authority)", true,
       "signed only because of --allow-test-build"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mark);
    // Each case starts without output, so the check for latest.json speaks for this run alone.
    fs::remove_all(dir_ / "out");
    build_package("dev.deb", c.mark);
    // Repeats the command of release(), including the cleared key variables, because that helper
    // is tied to the default package.
    const CommandResult r = run("env -u OSTREVIN_MINISIGN_KEY -u OSTREVIN_UPDATER_PUBKEY " + shell_quote(kScript) +
                                " --artifact " + shell_quote((dir_ / "dev.deb").string()) + " --out " +
                                shell_quote((dir_ / "out").string()) + " " + key_args("release", "release") +
                                " --base-url https://127.0.0.1/" + (c.allow_test_build ? " --allow-test-build" : "") +
                                " </dev/null");
    // The text is checked for the permitted build too: signing a development package must still
    // say why it was allowed.
    EXPECT_NE(r.output.find(c.message), std::string::npos) << r.output;
    EXPECT_EQ(r.status == 0, c.allow_test_build) << r.output;
    EXPECT_EQ(fs::exists(dir_ / "out/latest.json"), c.allow_test_build);
  }
  // Other files are refused when they carry a development mark.
  write_file(dir_ / "dev.AppImage", "bytes OSTREVIN_BUILD_TRUST=development (automation on) more");
  // A separate output directory is used because the last case above has published into "out". The
  // version is given, so its absence cannot be the reason for the refusal.
  const CommandResult r = run(shell_quote(kScript) + " --artifact " + shell_quote((dir_ / "dev.AppImage").string()) +
                              " --version 0.1.11 --out " + shell_quote((dir_ / "out2").string()) + " " +
                              key_args("release", "release") + " --base-url https://127.0.0.1/ </dev/null");
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.output.find("is a development build"), std::string::npos) << r.output;
}

// A Windows installer is announced under its own kind's key, and the check
// on real Windows it was published on is kept beside it; a test build says
// it was not checked.
TEST_F(ReleaseScript, AWindowsReleaseKeepsItsCheckOnRealWindows) {
  struct Case {
    std::string file;
    std::string extra;
    // nlohmann::json walks an object in key order by default, which is why one sorted string is
    // enough to compare. The setup program gets the plain key and the nsis one; the msi gets only
    // its own.
    std::string keys;     // of the manifest, sorted
    std::string output;   // part of the script's output
    // Whether release-checks.log must exist afterwards. It must not for the test build, which had
    // no check to record.
    bool recorded;
  } cases[] = {
      {"Ostrevin-0.2.0-setup.exe", " --checked-on-windows 'Ana Silva, 2026-01-30, Windows 11 23H2'",
       "windows-x86_64 windows-x86_64-nsis", "recorded in", true},
      {"Ostrevin-0.2.0.msi", " --checked-on-windows 'Ana Silva, 2026-01-30, Windows 10 22H2'", "windows-x86_64-msi",
       "recorded in", true},
      {"Ostrevin-0.2.0-setup.exe", " --allow-test-build", "windows-x86_64 windows-x86_64-nsis",
       "not checked on a real Windows machine; signed only because of --allow-test-build", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file + c.extra);
    // The first and third cases use the same file name. Without clearing, the log written earlier
    // would still be there when the test build expects none.
    fs::remove_all(dir_ / "out");
    write_file(dir_ / c.file, "MZ an installer's bytes\n");
    const CommandResult r = run("env -u OSTREVIN_MINISIGN_KEY -u OSTREVIN_UPDATER_PUBKEY " + shell_quote(kScript) +
                                " --windows --artifact " + shell_quote((dir_ / c.file).string()) +
                                " --version 0.2.0 --out " + shell_quote((dir_ / "out").string()) + " " +
                                key_args("release", "release") + " --base-url https://127.0.0.1/d/" + c.extra +
                                " </dev/null");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find(c.output), std::string::npos) << r.output;
    const auto document = nlohmann::json::parse(read_file(dir_ / "out/latest.json"));
    // Joins the keys with single spaces: "windows-x86_64" first, then "windows-x86_64
    // windows-x86_64-nsis". A missing or an additional key changes the string, so both are
    // noticed.
    std::string keys;
    for (const auto& [key, entry] : document["platforms"].items()) {
      keys += (keys.empty() ? "" : " ") + key;
      EXPECT_EQ(entry["url"], "https://127.0.0.1/d/" + c.file);
    }
    EXPECT_EQ(keys, c.keys);
    const fs::path log = dir_ / "out/release-checks.log";
    EXPECT_EQ(fs::exists(log), c.recorded);
    if (c.recorded) {
      const std::string text = read_file(log);
      // The expected text stops at "Windows 1" so that it fits both recorded cases, Windows 11 and
      // Windows 10.
      EXPECT_NE(text.find("version 0.2.0 (" + c.file + "): checked on a real Windows machine by Ana Silva, 2026-01-30, "
                          "Windows 1"), std::string::npos) << text;
    }
  }
}

// Runs the script twice on a file that is no package: without a version it is refused, and with
// one it is published and passes the program's own checks.
TEST_F(ReleaseScript, SignsAnyFileGivenItsVersion) {
  write_file(dir_ / "ostrevin.AppImage", "not a package, any bytes\n");
  const std::string args = key_args("release", "release") + " --base-url https://127.0.0.1/d/";
  const CommandResult unversioned =
      run(shell_quote(kScript) + " --artifact " + shell_quote((dir_ / "ostrevin.AppImage").string()) + " --out " +
          shell_quote((dir_ / "out").string()) + " " + args);
  EXPECT_NE(unversioned.status, 0);
  EXPECT_NE(unversioned.output.find("--version is required"), std::string::npos) << unversioned.output;

  // The version is given with a leading "v", which the manifest must drop: "v1.2.0-beta.1" is read
  // back as "1.2.0-beta.1" with its pre-release part kept.
  const CommandResult r = run(shell_quote(kScript) + " --artifact " +
                              shell_quote((dir_ / "ostrevin.AppImage").string()) + " --version v1.2.0-beta.1 --out " +
                              shell_quote((dir_ / "out").string()) + " " + args);
  ASSERT_EQ(r.status, 0) << r.output;
  const auto document = nlohmann::json::parse(read_file(dir_ / "out/latest.json"));
  const auto manifest = ov::update::read_release_manifest(document);
  // No notes file was passed, so the key must be absent altogether and not present with an empty
  // text.
  EXPECT_FALSE(document.contains("notes"));
  EXPECT_EQ(manifest.version.to_string(), "1.2.0-beta.1");
  const auto entry = ov::update::select_platform_entry(manifest, std::nullopt, PlatformIdentity{"linux", "x86_64", "deb"});
  EXPECT_EQ(entry.url, "https://127.0.0.1/d/ostrevin.AppImage");
  // Checks against the version as the manifest spells it, so the signed version and the announced
  // one must still agree after the "v" is gone.
  EXPECT_EQ(verify_error(bytes_of(read_file(dir_ / "out/ostrevin.AppImage")), entry.signature,
                         pubkey_text("release"), document["version"]),
            "");
}

}  // namespace
