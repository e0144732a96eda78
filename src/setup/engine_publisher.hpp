#pragma once
// Whose signature the web engine's bootstrapper must carry: beyond the
// signer's name, the authorities that issued it. The system has already found
// the chain valid and ending in a trusted root; this rule asks whether it is
// the publisher's own chain, so that a code-signing certificate some other
// trusted authority issued in the publisher's name is not enough.
#include <stdexcept>
#include <string>
#include <vector>

namespace ov::setup {

// The names in one certificate's subject (empty when it has none).
struct CertificateName {
  std::string common_name;
  std::string organization;
};

// The engine's publisher: the signer's common name and organisation, and the
// organisation of every authority above it.
inline constexpr const char* kEnginePublisher = "Microsoft Corporation";

// A chain that is not the publisher's; the text says which certificate is
// wrong and how.
struct PublisherError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throws PublisherError when a signature chain (the signer first, the root
// last) is not the engine publisher's. The publisher signs with a certificate
// named after itself, issued by a code-signing authority of its own
// ("Microsoft …" of its organisation), under one of its roots ("Microsoft …
// Root Certificate Authority", a year after it or not).
void check_engine_publisher_chain(const std::vector<CertificateName>& chain);

}  // namespace ov::setup
