// Feeds arbitrary signature and public-key texts to the signature check.
// Input: first byte chooses whether the two texts are passed as they are or
// Base64-encoded first (so that the minisign reader itself is reached);
// the texts are separated by a NUL byte.
#include "update/signature.hpp"

#include <sodium.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

std::string base64(std::string_view bytes) {
  std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  out.pop_back();
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 1) return 0;
  const bool encode = data[0] & 1;
  const bool require_version = data[0] & 2;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const auto split = rest.find('\0');
  std::string signature(rest.substr(0, split));
  std::string key(split == std::string_view::npos ? std::string_view() : rest.substr(split + 1));
  if (encode) {
    signature = base64(signature);
    key = base64(key);
  }
  static const std::uint8_t payload[] = "MZ fuzz payload";
  try {
    ov::update::verify_update_signature(std::span(payload, sizeof payload - 1), signature, key, "0.2.0",
                                      require_version);
  } catch (const ov::update::UpdateError&) {
  }
  (void)ov::update::peek_signature_algorithm(signature);
  return 0;
}
