/*
 * Decides whether a signature chain, signer first and root last, belongs to the engine's
 * publisher, judging by subject names alone. The signer's two names are compared exactly, then the
 * chain's length, then each authority up to the root. The first mismatch throws PublisherError,
 * its text naming what was wrong; returning normally means acceptance.
 */
#include "setup/engine_publisher.hpp"

#include <regex>
#include <string_view>

namespace ov::setup {
namespace {

std::string quoted(const CertificateName& name) {
  std::string text = "\"" + name.common_name + "\"";
  if (!name.organization.empty()) text += " of \"" + name.organization + "\"";
  return text;
}

// substr clamps to the text's length, so a text shorter than the prefix compares unequal instead
// of throwing.
bool starts_with(std::string_view text, std::string_view prefix) { return text.substr(0, prefix.size()) == prefix; }

}  // namespace

void check_engine_publisher_chain(const std::vector<CertificateName>& chain) {
  const std::string publisher = kEnginePublisher;
  if (chain.empty()) throw PublisherError("its signature names no signer");
  const CertificateName& signer = chain.front();
  if (signer.common_name != publisher)
    throw PublisherError("it is signed by \"" + signer.common_name + "\", not by \"" + publisher + "\"");
  if (signer.organization != publisher)
    throw PublisherError("its signer \"" + signer.common_name + "\" belongs to \"" + signer.organization +
                         "\", not to \"" + publisher + "\"");
  // The publisher never signs straight from a root.
  if (chain.size() < 3)
    throw PublisherError("its signer is not issued by a code-signing authority of \"" + publisher +
                         "\" under one of its roots");
  // With three certificates, index 1 is the issuing authority and index 2 the root, which must
  // pass both this check and the pattern below.
  for (std::size_t i = 1; i < chain.size(); ++i) {
    const CertificateName& authority = chain[i];
    const bool root = i + 1 == chain.size();
    if (authority.organization != publisher || !starts_with(authority.common_name, "Microsoft "))
      throw PublisherError(std::string("its signer's ") + (root ? "root" : "issuing authority") + " " +
                           quoted(authority) + " is not one of \"" + publisher + "\"");
    // regex_match needs the whole name to fit, so text after the optional four-digit year is
    // refused.
    static const std::regex kRoot("Microsoft (.+ )?Root Certificate Authority( [0-9]{4})?");
    if (root && !std::regex_match(authority.common_name, kRoot))
      throw PublisherError("its signer's root " + quoted(authority) + " is not a root certificate authority of \"" +
                           publisher + "\"");
  }
}

}  // namespace ov::setup
