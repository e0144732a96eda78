#pragma once
// Test material made on the spot with the real tools: a certificate authority
// and server certificates (openssl), minisign key pairs and signatures.
#include <sodium.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "random_name.hpp"

namespace ov::testing {

inline std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

inline void write_file(const std::filesystem::path& path, const std::string& content) {
  std::ofstream out(path, std::ios::binary);
  out << content;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

inline std::string base64(const std::string& bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // the terminating NUL
  return out;
}

// Runs a shell command built only from the test's own paths and fixed words.
inline void run(const std::string& command) {
  const std::string quiet = command + " >/dev/null 2>&1";
  if (std::system(quiet.c_str()) != 0) throw std::runtime_error("command failed: " + command);
}

class TempDir {
 public:
  TempDir() {
    // A new folder of a random name (std::filesystem has no mkdtemp; the
    // folder's creation is the atomic step, so a name taken is tried again).
    for (int attempt = 0; attempt < 100; ++attempt) {
      auto path = std::filesystem::temp_directory_path() / ("ov-update-test-" + ov::random_name(12));
      if (std::filesystem::create_directory(path)) {
        path_ = path;
        return;
      }
    }
    throw std::runtime_error("cannot create a temporary folder");
  }
  ~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

// A test certificate authority with a server certificate for 127.0.0.1 and
// localhost, and one for another name only (to see host-name checks work).
struct TestCertificates {
  std::filesystem::path ca;
  std::filesystem::path server_cert, server_key;
  std::filesystem::path other_name_cert, other_name_key;
};

inline TestCertificates make_test_certificates(const std::filesystem::path& dir) {
  const std::string d = dir.string();
  run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/ca.key -out " + d +
      "/ca.pem -days 3 -subj '/CN=Ostrevin Test CA' -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign");
  auto issue = [&](const std::string& name, const std::string& san) {
    write_file(dir / (name + ".ext"), "subjectAltName=" + san +
                                          "\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + d + "/" + name +
        ".key -out " + d + "/" + name + ".csr -subj /CN=" + name);
    run("openssl x509 -req -in " + d + "/" + name + ".csr -CA " + d + "/ca.pem -CAkey " + d +
        "/ca.key -CAcreateserial -days 3 -out " + d + "/" + name + ".pem -extfile " + d + "/" + name + ".ext");
  };
  issue("server", "IP:127.0.0.1,DNS:localhost");
  issue("other", "DNS:other.invalid");
  return {dir / "ca.pem", dir / "server.pem", dir / "server.key", dir / "other.pem", dir / "other.key"};
}

// A minisign key pair made by the minisign command, without a password.
struct MinisignKey {
  std::filesystem::path public_file, secret_file;

  // The updater's form of the public key: Base64 of the whole file.
  std::string pubkey_setting() const { return base64(read_file(public_file)); }

  // Signs `file` (prehashed unless `legacy`); answers the Base64 of the
  // signature file, the form a manifest carries.
  std::string sign(const std::filesystem::path& file, const std::string& trusted_comment = {},
                   bool legacy = false) const {
#ifdef OSTREVIN_MINISIGN_MATERIAL
    // No minisign to start here: the signature was made at build time
    // (tests/support/minisign_material.py), for this very content.
    const std::filesystem::path material(OSTREVIN_MINISIGN_MATERIAL);
    if (read_file(file) != read_file(material / "setup.exe"))
      throw std::runtime_error("no signature was made at build time for the content of " + file.string());
    static constexpr char kHex[] = "0123456789abcdef";
    std::string hex;
    for (unsigned char c : trusted_comment) (hex += kHex[c >> 4]) += kHex[c & 0xF];
    const auto made = material / (public_file.stem().string() + (legacy ? ".l." : ".p.") + hex + ".minisig");
    if (!std::filesystem::exists(made)) throw std::runtime_error("no signature was made at build time as " + made.string());
    return base64(read_file(made));
#else
    const auto sig = file.string() + ".minisig";
    std::filesystem::remove(sig);
    std::string command = "minisign -S -s " + secret_file.string() + " -m " + file.string() + " -x " + sig;
    if (legacy) command += " -l";
    if (!trusted_comment.empty()) {
      // Through a file, so tabs and quotes reach minisign unchanged.
      const auto comment_file = file.string() + ".comment";
      write_file(comment_file, trusted_comment);
      command += " -t \"$(cat " + comment_file + ")\"";
    }
    run(command);
    return base64(read_file(sig));
#endif
  }
};

// The development key in tools/dev/dev-keys (no password): the test build of
// the update install step trusts it.
inline MinisignKey development_minisign_key(const std::filesystem::path& source_dir) {
  return {source_dir / "tools/dev/dev-keys/updater.pub", source_dir / "tools/dev/dev-keys/updater.key"};
}

// A real Debian package made by dpkg-deb with these control fields; answers its bytes.
inline std::string make_deb(const std::filesystem::path& dir, const std::string& name, const std::string& version,
                            const std::string& arch) {
  const auto root = dir / ("root-" + name + "-" + version + "-" + arch);
  std::filesystem::create_directories(root / "DEBIAN");
  std::filesystem::create_directories(root / "usr/share/doc" / name);
  write_file(root / "DEBIAN/control", "Package: " + name + "\nVersion: " + version + "\nArchitecture: " + arch +
                                          "\nMaintainer: Test <test@example.invalid>\nDescription: test package\n"
                                          " a continuation line\n");
  write_file(root / "usr/share/doc" / name / "README", "test");
  const auto deb = root.string() + ".deb";
  run("dpkg-deb --root-owner-group -b " + root.string() + " " + deb);
  return read_file(deb);
}

inline MinisignKey make_minisign_key(const std::filesystem::path& dir, const std::string& name) {
  MinisignKey key{dir / (name + ".pub"), dir / (name + ".key")};
#ifdef OSTREVIN_MINISIGN_MATERIAL
  const std::filesystem::path material(OSTREVIN_MINISIGN_MATERIAL);
  std::filesystem::copy_file(material / (name + ".pub"), key.public_file);
  std::filesystem::copy_file(material / (name + ".key"), key.secret_file);
#else
  run("minisign -G -W -f -p " + key.public_file.string() + " -s " + key.secret_file.string());
#endif
  return key;
}

}  // namespace ov::testing
