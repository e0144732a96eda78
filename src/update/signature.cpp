/*
 * Decodes minisign key and signature texts, checks a download against them and compares the
 * version the signer recorded with the announced one. Key and signature arrive as Base64 around a
 * multi-line text whose second line is Base64 again, so each passes through decode_text and then a
 * line-based reader. verify_update_signature compares key ids, checks the signature over the data
 * or its hash, then the global signature over the trusted comment, and reads the version from that
 * comment last, once the comment itself is proven.
 */
#include "update/signature.hpp"

#include "update/semver.hpp"
#include "utf8.hpp"

#include <cstring>
#include <vector>

namespace ov::update {
namespace {

constexpr std::string_view kInvalidEncoding = "Invalid encoding in minisign data";
constexpr std::string_view kTrustedCommentPrefix = "trusted comment: ";

// sodium_init answers 0 on the first call, 1 when already initialised and -1 on failure, so both
// successes pass. The static runs it once even with several threads, and a failure is remembered
// too.
bool init_sodium() {
  static const bool ready = sodium_init() >= 0;
  return ready;
}

std::optional<std::vector<std::uint8_t>> base64_decode(std::string_view text) {
  // Four characters give at most three bytes; the extra 3 cover a remainder and keep the buffer
  // non-empty. A 100-character line gets 78 bytes of room for the 74 it holds.
  std::vector<std::uint8_t> out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  // Given an end pointer, sodium stops at the first foreign character and still reports success.
  // Comparing that pointer with the end of the text is what refuses trailing characters, a final
  // newline included.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size())
    return std::nullopt;
  out.resize(length);
  return out;
}

// Base64 text → the UTF-8 text it encodes.
std::string decode_text(std::string_view encoded) {
  auto bytes = base64_decode(encoded);
  if (!bytes) throw UpdateError("invalid Base64 text: it contains a character outside the Base64 alphabet or has a wrong length or padding");
  if (!is_valid_utf8(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size())))
    throw UpdateError("The signature " + std::string(encoded) +
                      " could not be decoded, please check if it is a valid base64 string. The signature must be the "
                      "contents of the `.sig` file made by the packaging tool, as a string.");
  return std::string(bytes->begin(), bytes->end());
}

// The lines are views into `text`, which must outlive them. A final newline yields one more, empty
// line: "a\r\nb\n" gives "a", "b" and "", and empty text gives a single empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start <= text.size()) {
    const std::size_t nl = text.find('\n', start);
    std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    start = nl + 1;
  }
  return lines;
}

struct PublicKey {
  std::uint8_t key_id[8];
  std::uint8_t key[32];
};

// The decoded fields, copied out so that they do not depend on the text. `trusted_comment` is kept
// without its prefix, the form in which `global_signature` covers it.
struct Signature {
  SignatureAlgorithm algorithm;
  std::uint8_t key_id[8];
  std::uint8_t signature[64];
  std::string trusted_comment;
  std::uint8_t global_signature[64];
};

PublicKey read_public_key(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 2) throw UpdateError(std::string(kInvalidEncoding));
  const auto bytes = base64_decode(lines[1]);
  // 42 bytes are 2 of algorithm, 8 of key id and 32 of key. The first line of the text is a free
  // comment and is not looked at.
  if (!bytes || bytes->size() != 42 || (*bytes)[0] != 'E' || ((*bytes)[1] != 'd' && (*bytes)[1] != 'D'))
    throw UpdateError(std::string(kInvalidEncoding));
  PublicKey key;
  std::memcpy(key.key_id, bytes->data() + 2, 8);
  std::memcpy(key.key, bytes->data() + 10, 32);
  return key;
}

Signature read_signature(std::string_view text) {
  const auto lines = split_lines(text);
  if (lines.size() < 2) throw UpdateError(std::string(kInvalidEncoding));
  const auto bytes = base64_decode(lines[1]);
  // 74 bytes are 2 of algorithm, 8 of key id and 64 of signature. A wrong first letter counts as
  // bad encoding, a wrong second one as an unsupported algorithm.
  if (!bytes || bytes->size() != 74 || (*bytes)[0] != 'E') throw UpdateError(std::string(kInvalidEncoding));
  Signature sig;
  if ((*bytes)[1] == 'd') sig.algorithm = SignatureAlgorithm::Legacy;
  else if ((*bytes)[1] == 'D') sig.algorithm = SignatureAlgorithm::Prehashed;
  else throw UpdateError("This signature algorithm is not supported by this implementation");
  std::memcpy(sig.key_id, bytes->data() + 2, 8);
  std::memcpy(sig.signature, bytes->data() + 10, 64);

  // substr clamps to the line's length, so a line shorter than the prefix compares unequal instead
  // of throwing. Lines after the fourth are ignored.
  if (lines.size() < 4 || lines[2].substr(0, kTrustedCommentPrefix.size()) != kTrustedCommentPrefix)
    throw UpdateError(std::string(kInvalidEncoding));
  sig.trusted_comment = std::string(lines[2].substr(kTrustedCommentPrefix.size()));
  const auto global = base64_decode(lines[3]);
  if (!global || global->size() != 64) throw UpdateError(std::string(kInvalidEncoding));
  std::memcpy(sig.global_signature, global->data(), 64);
  return sig;
}

}  // namespace

Blake2b512::Blake2b512() {
  init_sodium();
  // No key and a 64-byte result: the plain BLAKE2b-512 hash. finish() must ask for the same
  // length.
  crypto_generichash_blake2b_init(&state_, nullptr, 0, 64);
}

void Blake2b512::update(std::span<const std::uint8_t> bytes) {
  crypto_generichash_blake2b_update(&state_, bytes.data(), bytes.size());
}

// Uses up the state; hashing anything further needs a new object.
std::array<std::uint8_t, 64> Blake2b512::finish() {
  std::array<std::uint8_t, 64> out{};
  crypto_generichash_blake2b_final(&state_, out.data(), out.size());
  return out;
}

// Parses the whole signature, so a damaged trusted comment also answers none. The reason is lost
// here, but verify_update_signature meets the same error again and reports it.
std::optional<SignatureAlgorithm> peek_signature_algorithm(std::string_view signature_text) {
  try {
    return read_signature(decode_text(signature_text)).algorithm;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string signature_trusted_comment(std::string_view signature_text) {
  return read_signature(decode_text(signature_text)).trusted_comment;
}

void verify_update_signature(std::span<const std::uint8_t> data, std::string_view signature_text,
                           std::string_view public_key_text, std::string_view announced_version,
                           bool require_signed_version, const std::array<std::uint8_t, 64>* prehash) {
  if (!init_sodium()) throw UpdateError("the cryptography library could not be initialised");
  const PublicKey key = read_public_key(decode_text(public_key_text));
  const Signature sig = read_signature(decode_text(signature_text));

  // The id is only a label that tells a wrong key from a damaged file; the proof is the signature
  // check below.
  if (std::memcmp(sig.key_id, key.key_id, sizeof key.key_id) != 0)
    throw UpdateError("The signature was created with a different key than the one provided");

  bool valid;
  if (sig.algorithm == SignatureAlgorithm::Prehashed) {
    std::array<std::uint8_t, 64> hash;
    // With a given hash `data` is not read and may be empty. A legacy signature ignores `prehash`
    // and needs the full data.
    if (prehash) {
      hash = *prehash;
    } else {
      Blake2b512 hasher;
      hasher.update(data);
      hash = hasher.finish();
    }
    valid = crypto_sign_verify_detached(sig.signature, hash.data(), hash.size(), key.key) == 0;
  } else {
    valid = crypto_sign_verify_detached(sig.signature, data.data(), data.size(), key.key) == 0;
  }
  if (!valid) throw UpdateError("The signature verification failed");

  // The global signature covers the 64 signature bytes followed by the comment. This ties the
  // comment to this very signature, so a version cannot be exchanged without the key.
  std::vector<std::uint8_t> global_message(sig.signature, sig.signature + 64);
  global_message.insert(global_message.end(), sig.trusted_comment.begin(), sig.trusted_comment.end());
  if (crypto_sign_verify_detached(sig.global_signature, global_message.data(), global_message.size(), key.key) != 0)
    throw UpdateError("The signature verification failed");

  check_signed_version(sig.trusted_comment, announced_version, require_signed_version);
}

// Fields are separated by tabs and the first match wins: "file:a\tversion:1.2.0" gives "1.2.0". An
// empty "version:" field counts as present. The answer is a view into `trusted_comment`.
std::optional<std::string_view> signed_version_of(std::string_view trusted_comment) {
  std::size_t start = 0;
  while (start <= trusted_comment.size()) {
    const std::size_t tab = trusted_comment.find('\t', start);
    const std::string_view field =
        trusted_comment.substr(start, tab == std::string_view::npos ? std::string_view::npos : tab - start);
    if (field.substr(0, 8) == "version:") return field.substr(8);
    if (tab == std::string_view::npos) break;
    start = tab + 1;
  }
  return std::nullopt;
}

void check_signed_version(std::string_view trusted_comment, std::string_view announced_version,
                        bool require_signed_version) {
  const std::optional<std::string_view> signed_version = signed_version_of(trusted_comment);

  if (!signed_version) {
    if (require_signed_version)
      throw UpdateError(
          "The update signature does not specify the version it was signed for, which `requireSignedVersion` "
          "requires. Re-sign and re-publish this release, or disable `requireSignedVersion`.");
    return;
  }

  bool same;
  try {
    // Compared as parsed versions so that a leading "v" on one side does not matter. When either
    // side is not a semantic version, the two texts must be identical.
    same = parse_semver(strip_leading_v(*signed_version)) == parse_semver(strip_leading_v(announced_version));
  } catch (const SemVerError&) {
    same = *signed_version == announced_version;
  }
  if (!same)
    throw UpdateError("The update was signed for version " + std::string(*signed_version) +
                      " but the update endpoint announced version " + std::string(announced_version) +
                      ". The endpoint response may have been tampered with to force installing a different release.");
}

}  // namespace ov::update
