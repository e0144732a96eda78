/*
 * Signs a small installer file with real minisign keys and checks which combinations of data,
 * signature, public key and announced version are accepted. The keys and the file are made once
 * for the suite and shared by its tests, which change copies in memory and leave the originals
 * alone. Most checks go through failure(), which turns the verifier's exception into a text, so a
 * table can hold either an expected message or an empty string for success.
 */
#include "update/signature.hpp"

#include "../support/update_fixtures.hpp"

#include <gtest/gtest.h>

using namespace ov::update;
using namespace ov::testing;

namespace {

// A view without a copy: the string must outlive the span. A temporary passed within one full
// expression, as with substr() below, lives just long enough.
std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string decode64(const std::string& text) {
  // Base64 yields three bytes for four characters, so a buffer as long as the text is large
  // enough; it is cut to the decoded length afterwards.
  std::string out(text.size(), '\0');
  std::size_t length = 0;
  if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr,
                        &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0)
    throw std::runtime_error("bad base64 in test");
  out.resize(length);
  return out;
}

// Returns an empty string when the signature is accepted and the message otherwise. Only
// UpdateError is caught, so an exception of another type escapes and fails the test instead of
// passing for a refusal.
std::string failure(const std::string& data, const std::string& signature, const std::string& pubkey,
                    const std::string& version = "0.2.0", bool require = false) {
  try {
    verify_update_signature(bytes_of(data), signature, pubkey, version, require);
    return "";
  } catch (const UpdateError& e) {
    return e.what();
  }
}

class Signatures : public ::testing::Test {
 protected:
  // Runs once before the first test of the suite. The directory comes first because both keys and
  // the signed file are made inside it.
  static void SetUpTestSuite() {
    dir_ = new TempDir;
    key_ = new MinisignKey(make_minisign_key(dir_->path(), "maker"));
    other_ = new MinisignKey(make_minisign_key(dir_->path(), "other"));
    write_file(*dir_ / "setup.exe", std::string("MZ installer body\n") + std::string(5000, 'x'));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete dir_;
  }
  static std::string data() { return read_file(*dir_ / "setup.exe"); }

  static TempDir* dir_;
  static MinisignKey* key_;
  static MinisignKey* other_;
};
TempDir* Signatures::dir_ = nullptr;
MinisignKey* Signatures::key_ = nullptr;
MinisignKey* Signatures::other_ = nullptr;

}  // namespace

TEST_F(Signatures, AcceptBothAlgorithmsMadeByMinisign) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy" : "prehashed");
    const std::string signature = key_->sign(*dir_ / "setup.exe", {}, legacy);
    // The algorithm really is the one asked for: "Ed" legacy, "ED" prehashed.
    const std::string sig_file = decode64(signature);
    // Cuts out the text between the first and the second line end, which is the Base64 line
    // holding the algorithm, the key number and the signature.
    const auto line2 = sig_file.substr(sig_file.find('\n') + 1, sig_file.find('\n', sig_file.find('\n') + 1) - sig_file.find('\n') - 1);
    EXPECT_EQ(decode64(line2).substr(0, 2), legacy ? "Ed" : "ED");
    EXPECT_EQ(peek_signature_algorithm(signature), legacy ? SignatureAlgorithm::Legacy : SignatureAlgorithm::Prehashed);

    EXPECT_EQ(failure(data(), signature, key_->pubkey_setting()), "");
    // minisign's default trusted comment has no version field: fine unless required.
    EXPECT_EQ(failure(data(), signature, key_->pubkey_setting(), "0.2.0", true),
              "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
              "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");

    std::string tampered = data();
    // Flips one bit and keeps the length: the `e` of `installer` at index 10 becomes `d`. The next
    // check appends a byte instead, so a change of content and a change of length are both
    // covered.
    tampered[10] ^= 1;
    EXPECT_EQ(failure(tampered, signature, key_->pubkey_setting()), "The signature verification failed");
    EXPECT_EQ(failure(data() + "x", signature, key_->pubkey_setting()), "The signature verification failed");
  }
}

TEST_F(Signatures, PrehashGivenByTheCallerMustMatchTheData) {
  const std::string signature = key_->sign(*dir_ / "setup.exe");
  const std::string d = data();
  Blake2b512 hasher;
  // Hashing the first 100 bytes and then the rest must give the same result as hashing the file in
  // one go, since the signature was made over the whole file.
  hasher.update(bytes_of(d.substr(0, 100)));
  hasher.update(bytes_of(d.substr(100)));
  const auto hash = hasher.finish();
  EXPECT_NO_THROW(verify_update_signature(bytes_of(d), signature, key_->pubkey_setting(), "0.2.0", false, &hash));
  auto wrong = hash;
  // Data and signature are still intact here, so a refusal can come only from the hash passed in.
  wrong[0] ^= 1;
  EXPECT_THROW(verify_update_signature(bytes_of(d), signature, key_->pubkey_setting(), "0.2.0", false, &wrong),
               UpdateError);
}

TEST_F(Signatures, TamperedTrustedCommentFailsTheGlobalSignature) {
  const std::string sig_file = decode64(key_->sign(*dir_ / "setup.exe", "version:0.2.0"));
  std::string forged = sig_file;
  const auto at = forged.find("version:0.2.0");
  ASSERT_NE(at, std::string::npos);
  // Both texts are 13 characters long, so the rest of the signature file keeps its place. The
  // announced version is 0.2.1 as well, which agrees with the forged comment; the refusal must
  // therefore come from the signature over the comment, not from the version comparison.
  forged.replace(at, 13, "version:0.2.1");
  EXPECT_EQ(failure(data(), base64(forged), key_->pubkey_setting(), "0.2.1"), "The signature verification failed");
}

TEST_F(Signatures, AnotherKeyIsNamedBeforeAnyEd25519Check) {
  const std::string signature = other_->sign(*dir_ / "setup.exe");
  EXPECT_EQ(failure(data(), signature, key_->pubkey_setting()),
            "The signature was created with a different key than the one provided");
  // Even over data that would not verify: the key number decides first.
  EXPECT_EQ(failure("other data", signature, key_->pubkey_setting()),
            "The signature was created with a different key than the one provided");
}

TEST_F(Signatures, SignedVersionMustMatchTheAnnouncedOne) {
  const std::string signature = key_->sign(*dir_ / "setup.exe", "timestamp:1700000000\tversion:0.2.0\tfile:setup.exe");
  const std::string pubkey = key_->pubkey_setting();
  EXPECT_EQ(failure(data(), signature, pubkey, "0.2.0", true), "");
  EXPECT_EQ(failure(data(), signature, pubkey, "v0.2.0", true), "");
  // The version is not required here, yet a version that is present and differs still stops the
  // update.
  EXPECT_EQ(failure(data(), signature, pubkey, "0.2.1"),
            "The update was signed for version 0.2.0 but the update endpoint announced version 0.2.1. The endpoint "
            "response may have been tampered with to force installing a different release.");
}

// Tries the version rule alone, without keys or files. Fields are separated by tabs, leading `v`
// characters are ignored, and a missing field passes unless the version is required.
TEST(SignedVersion, Rules) {
  struct Case {
    const char* comment;
    const char* announced;
    bool require;
    bool passes;
  } cases[] = {
      {"timestamp:1\tfile:a.exe", "0.2.0", false, true},
      {"timestamp:1\tfile:a.exe", "0.2.0", true, false},
      {"", "0.2.0", true, false},
      {"version:0.2.0", "0.2.0", true, true},
      {"version:vv0.2.0", "0.2.0", true, true},
      {"version:0.2.0+b1", "0.2.0", false, false},  // build metadata counts
      {"version:0.2.0-rc.1", "0.2.0", false, false},
      {"file:x\tversion:0.3.0\tversion:0.2.0", "0.2.0", false, false},  // the first field decides
      {"version:latest", "latest", false, true},   // not versions: compared as text
      {"version:latest", "0.2.0", false, false},
      {"version:0.2.0 x", "0.2.0 x", false, true},
      {"xversion:0.3.0", "0.2.0", true, false},  // a field must begin with the name
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.comment) + " / " + c.announced);
    if (c.passes) EXPECT_NO_THROW(check_signed_version(c.comment, c.announced, c.require));
    else EXPECT_THROW(check_signed_version(c.comment, c.announced, c.require), UpdateError);
  }
}

TEST_F(Signatures, MalformedTextsGetTheirMessagesInOrder) {
  const std::string pubkey = key_->pubkey_setting();
  const std::string pub_file = read_file(key_->public_file);
  const std::string sig_file = decode64(key_->sign(*dir_ / "setup.exe"));
  auto lines = [](const std::string& text) {
    std::vector<std::string> out;
    std::size_t start = 0, nl;
    // Takes the text up to each line end; a final line end adds no empty entry, while a last line
    // without one is still kept below.
    while ((nl = text.find('\n', start)) != std::string::npos) {
      out.push_back(text.substr(start, nl - start));
      start = nl + 1;
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
  };
  const auto sig = lines(sig_file);
  const auto pub = lines(pub_file);
  ASSERT_EQ(sig.size(), 4u);
  ASSERT_EQ(pub.size(), 2u);
  const std::string raw_sig = decode64(sig[1]);
  // The decoded line starts with two algorithm bytes. Changing the second leaves the `E` in front
  // and gives an unsupported algorithm; changing the first makes the data malformed, which has
  // another message.
  std::string other_algorithm = raw_sig;
  other_algorithm[1] = 'X';
  std::string not_e = raw_sig;
  not_e[0] = 'F';
  const std::string invalid = "Invalid encoding in minisign data";

  // Each row breaks or reshapes one part of a valid four-line signature file. The decoded
  // signature line is 74 bytes long (2 algorithm, 8 key number, 64 signature), so the row that
  // keeps 73 is one byte short.
  struct Case {
    std::string signature_file;
    std::string expected;
  } cases[] = {
      {sig[0] + "\r\n" + sig[1] + "\r\n" + sig[2] + "\r\n" + sig[3] + "\r\n", ""},  // CRLF line ends
      {sig[0] + "\n" + sig[1] + "\n" + sig[2] + "\n" + sig[3], ""},                 // no final line end
      {sig[0] + "\n" + base64(other_algorithm) + "\n" + sig[2] + "\n" + sig[3] + "\n",
       "This signature algorithm is not supported by this implementation"},
      {sig[0] + "\n" + base64(not_e) + "\n" + sig[2] + "\n" + sig[3] + "\n", invalid},
      {sig[0] + "\n" + base64(raw_sig.substr(0, 73)) + "\n" + sig[2] + "\n" + sig[3] + "\n", invalid},
      {sig[0] + "\n" + sig[1] + "\n" + "trusted comment:x" + "\n" + sig[3] + "\n", invalid},
      {sig[0] + "\n" + sig[1] + "\n" + sig[2] + "\n", invalid},
      {sig[0] + "\n" + sig[1] + "\n" + sig[2] + "\n" + sig[3].substr(4) + "\n", invalid},
      {sig[0] + "\n" + sig[1] + "!\n" + sig[2] + "\n" + sig[3] + "\n", invalid},
      {sig[1], invalid},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.signature_file);
    // The whole file is wrapped in Base64 once more, because the setting carries it as a single
    // string.
    EXPECT_EQ(failure(data(), base64(c.signature_file), pubkey), c.expected);
  }

  // The public key is read first: its defects win over the signature's.
  EXPECT_EQ(failure(data(), base64(sig[0] + "\n"), base64(pub[0] + "\n" + pub[1].substr(1) + "\n")), invalid);
  EXPECT_EQ(failure(data(), base64(sig_file), base64(pub[0] + "\r\n" + pub[1] + "\r\n")), "");

  // Texts that are not Base64, or whose bytes are not UTF-8.
  EXPECT_NE(failure(data(), "not base64!", pubkey), "");
  EXPECT_NE(failure(data(), base64(sig_file), "%%%"), "");
  // The outer Base64 is valid here but the byte 0xff cannot occur in UTF-8, so the failure comes
  // from the second decoding step. The message quotes the Base64 text, not the bytes.
  const std::string not_utf8 = base64("\xff\xfe untrusted\n");
  EXPECT_EQ(failure(data(), not_utf8, pubkey),
            "The signature " + not_utf8 +
                " could not be decoded, please check if it is a valid base64 string. The signature must be the "
                "contents of the `.sig` file made by the packaging tool, as a string.");
}
