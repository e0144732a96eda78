// The rule for the web engine bootstrapper's signature chain: the names of the
// signer, its issuing authority and its root, the signer first.
#include "setup/engine_publisher.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace {

using ov::setup::CertificateName;

// The first string is the certificate's name and the second its organisation. For the signer the
// two are equal, and the cases below change them separately because each has its own refusal text.
const CertificateName kSigner{"Microsoft Corporation", "Microsoft Corporation"};
// The authority between signer and root. Another year in its name is accepted, but the right name
// with a foreign organisation is not, nor the right organisation with a name outside the
// publisher's.
const CertificateName kCodeSigningCa{"Microsoft Code Signing PCA 2011", "Microsoft Corporation"};
const CertificateName kRoot{"Microsoft Root Certificate Authority 2011", "Microsoft Corporation"};

// Starts from a good chain and changes the signer, the issuing authority or the root. The exact
// refusal text tells which link was found at fault, so a chain refused for the wrong reason fails
// as well.
TEST(EnginePublisherChain, OnlyThePublishersOwnChainPasses) {
  struct Case {
    const char* what;
    // Signer first, root last. The length is not fixed at three: the identity-verification chain
    // has two authorities in between and passes, while a signer alone or directly under a root is
    // refused.
    std::vector<CertificateName> chain;
    // Compared as a whole, not as a part. The root without an organisation shows a detail of the
    // wording: the 'of "..."' part is left out when the organisation is empty. The "(test)" case
    // shows that text after the year is enough to refuse a root.
    const char* fault;  // nullptr: accepted
  } cases[] = {
      {"the publisher's chain", {kSigner, kCodeSigningCa, kRoot}, nullptr},
      {"an older code-signing authority and root",
       {kSigner, {"Microsoft Code Signing PCA 2010", "Microsoft Corporation"},
        {"Microsoft Root Certificate Authority 2010", "Microsoft Corporation"}},
       nullptr},
      {"the publisher's identity-verification root",
       {kSigner, {"Microsoft ID Verified CS EOC CA 01", "Microsoft Corporation"},
        {"Microsoft ID Verified Code Signing PCA 2021", "Microsoft Corporation"},
        {"Microsoft Identity Verification Root Certificate Authority 2020", "Microsoft Corporation"}},
       nullptr},
      {"no certificate at all", {}, "its signature names no signer"},
      {"another signer",
       {{"Someone Else", "Someone Else"}, kCodeSigningCa, kRoot},
       "it is signed by \"Someone Else\", not by \"Microsoft Corporation\""},
      {"the publisher's name in another organisation",
       {{"Microsoft Corporation", "Contoso"}, kCodeSigningCa, kRoot},
       "its signer \"Microsoft Corporation\" belongs to \"Contoso\", not to \"Microsoft Corporation\""},
      {"signed straight from a root",
       {kSigner, kRoot},
       "its signer is not issued by a code-signing authority of \"Microsoft Corporation\" under one of its roots"},
      {"a signer alone", {kSigner},
       "its signer is not issued by a code-signing authority of \"Microsoft Corporation\" under one of its roots"},
      {"another organisation's code-signing authority",
       {kSigner, {"Other Code Signing CA", "Other Trust Services"}, kRoot},
       "its signer's issuing authority \"Other Code Signing CA\" of \"Other Trust Services\" is not one of "
       "\"Microsoft Corporation\""},
      {"an authority in the publisher's name but of another organisation",
       {kSigner, {"Microsoft Code Signing PCA 2011", "Other Trust Services"}, kRoot},
       "its signer's issuing authority \"Microsoft Code Signing PCA 2011\" of \"Other Trust Services\" is not one of "
       "\"Microsoft Corporation\""},
      {"an authority of the organisation under another name",
       {kSigner, {"Code Signing PCA", "Microsoft Corporation"}, kRoot},
       "its signer's issuing authority \"Code Signing PCA\" of \"Microsoft Corporation\" is not one of "
       "\"Microsoft Corporation\""},
      {"another organisation's root",
       {kSigner, kCodeSigningCa, {"Other Root CA", "Other Trust Services"}},
       "its signer's root \"Other Root CA\" of \"Other Trust Services\" is not one of \"Microsoft Corporation\""},
      {"a root without an organisation",
       {kSigner, kCodeSigningCa, {"Microsoft Root Certificate Authority", ""}},
       "its signer's root \"Microsoft Root Certificate Authority\" is not one of \"Microsoft Corporation\""},
      {"an authority of the publisher's where the root should be",
       {kSigner, kCodeSigningCa, {"Microsoft Code Signing PCA 2011", "Microsoft Corporation"}},
       "its signer's root \"Microsoft Code Signing PCA 2011\" of \"Microsoft Corporation\" is not a root certificate "
       "authority of \"Microsoft Corporation\""},
      {"a root whose name only begins like the publisher's",
       {kSigner, kCodeSigningCa, {"Microsoft Root Certificate Authority 2011 (test)", "Microsoft Corporation"}},
       "its signer's root \"Microsoft Root Certificate Authority 2011 (test)\" of \"Microsoft Corporation\" is not a "
       "root certificate authority of \"Microsoft Corporation\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // An optional keeps "accepted" apart from a refusal, even one whose text is empty.
    std::optional<std::string> fault;
    try {
      // Acceptance is simply returning without an exception. Only PublisherError counts as a
      // refusal; another exception type would end the test as a failure.
      ov::setup::check_engine_publisher_chain(c.chain);
    } catch (const ov::setup::PublisherError& e) {
      fault = e.what();
    }
    // The null pointer has to be sorted out first, since comparing a string with a null C string
    // is undefined.
    if (c.fault) {
      // Guards the dereference below. If a bad chain is accepted the test ends here, and the
      // remaining cases are not run.
      ASSERT_TRUE(fault.has_value());
      EXPECT_EQ(*fault, c.fault);
    } else {
      EXPECT_EQ(fault, std::nullopt);
    }
  }
}

}  // namespace
