#pragma once
// minisign signatures of downloads (Ed25519 over the file or over its
// BLAKE2b-512 hash), with the version the signer wrote into the trusted comment.
#include "update/update_error.hpp"

#include <sodium.h>

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ov::update {

// A signature text's algorithm: "Ed" signs the file, "ED" its BLAKE2b-512 hash.
enum class SignatureAlgorithm { Legacy, Prehashed };

// Incremental BLAKE2b-512, so a download can be hashed as it arrives.
class Blake2b512 {
 public:
  Blake2b512();
  void update(std::span<const std::uint8_t> bytes);
  std::array<std::uint8_t, 64> finish();

 private:
  crypto_generichash_blake2b_state state_;
};

// The algorithm a signature text names, or none when it cannot be read; lets
// a download hash while receiving. Never throws.
std::optional<SignatureAlgorithm> peek_signature_algorithm(std::string_view signature_text);

// Throws UpdateError with the texts the page shows. `prehash`, when given,
// must be the BLAKE2b-512 hash of `data` (used for "ED" signatures instead of
// hashing again).
void verify_update_signature(std::span<const std::uint8_t> data, std::string_view signature_text,
                           std::string_view public_key_text, std::string_view announced_version,
                           bool require_signed_version,
                           const std::array<std::uint8_t, 64>* prehash = nullptr);

// The trusted comment of a signature text, unverified: only for a signature
// that verify_update_signature has accepted. Throws UpdateError.
std::string signature_trusted_comment(std::string_view signature_text);

// The "version:" field of a trusted comment, when it has one.
std::optional<std::string_view> signed_version_of(std::string_view trusted_comment);

void check_signed_version(std::string_view trusted_comment, std::string_view announced_version,
                        bool require_signed_version);

}  // namespace ov::update
