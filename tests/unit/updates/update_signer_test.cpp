#include <gtest/gtest.h>

#include "updates/update_signer.h"

namespace velmo::testing {
namespace {

// Signatures as the Windows side reads them: a leaf under an intermediate
// under a root, and the certificates a renewal, a forger or an old key bring.
CodeSignature signedWith(const std::string& leaf, const std::string& subjectName,
                         std::uint64_t issuedAt, std::vector<std::string> above) {
  CodeSignature s;
  s.state = SignatureState::valid;
  s.publisher = leaf;
  s.subject = subjectName == "velmo" ? "Velmo Software" : "Someone Else";
  s.subjectName = subjectName;
  s.issuedAt = issuedAt;
  s.chain.push_back(leaf);
  for (auto& c : above) s.chain.push_back(c);
  return s;
}

TEST(UpdateSigner, ASetupCountsWithTheLaunchersCertificateOrARenewalOfIt) {
  const CodeSignature own = signedWith("leaf-2026", "velmo", 2026, {"ca-2024", "root"});
  CodeSignature sameButNoChain = own;
  sameButNoChain.chain.clear();
  CodeSignature chainOfAnother = signedWith("leaf-2027", "velmo", 2027, {"ca-2024", "root"});
  chainOfAnother.chain[0] = "leaf-other";
  struct Case {
    std::string what;
    CodeSignature setup;
    std::string problem;
  } cases[] = {
      {"the same certificate", own, ""},
      {"the same certificate, its chain not read", sameButNoChain, ""},
      {"renewed under the same intermediate",
       signedWith("leaf-2027", "velmo", 2027, {"ca-2024", "root"}), ""},
      {"renewed under a new intermediate of the same root",
       signedWith("leaf-2027", "velmo", 2027, {"ca-2027", "root"}), ""},
      {"renewed, and issued the same moment", signedWith("leaf-b", "velmo", 2026, {"root"}), ""},
      {"another subject under the same root",
       signedWith("leaf-x", "other", 2027, {"ca-2024", "root"}),
       "it is signed by Someone Else, not by this launcher's publisher"},
      {"the same subject under another root",
       signedWith("leaf-x", "velmo", 2027, {"ca-x", "root-x"}),
       "it is signed by Velmo Software with a certificate that does not lead up to this "
       "launcher's own root"},
      {"the same subject, its chain not read", signedWith("leaf-x", "velmo", 2027, {}),
       "it is signed by Velmo Software with a certificate that does not lead up to this "
       "launcher's own root"},
      {"a chain that is not the signer's", chainOfAnother,
       "it is signed by Velmo Software with a certificate that does not lead up to this "
       "launcher's own root"},
      {"the root itself as the signer", signedWith("root", "velmo", 2027, {}),
       "it is signed by Velmo Software with a certificate that does not lead up to this "
       "launcher's own root"},
      {"an older certificate of the same subject",
       signedWith("leaf-2025", "velmo", 2025, {"ca-2024", "root"}),
       "it is signed by Velmo Software with a certificate older than this launcher's"},
      {"a certificate whose start is unknown",
       signedWith("leaf-2027", "velmo", 0, {"ca-2024", "root"}),
       "it is signed by Velmo Software with a certificate older than this launcher's"},
  };
  for (const auto& c : cases) EXPECT_EQ(signerProblem(own, c.setup), c.problem) << c.what;
}

TEST(UpdateSigner, ALauncherWithNothingAboveItsCertificateTakesOnlyThatCertificate) {
  const CodeSignature selfSigned = signedWith("self", "velmo", 2026, {});
  EXPECT_EQ(signerProblem(selfSigned, selfSigned), "");
  const std::string onlyItsOwn =
      "it is signed by Velmo Software with another certificate than this launcher's, whose own "
      "has no issuer to tell a renewal by";
  EXPECT_EQ(signerProblem(selfSigned, signedWith("self-2", "velmo", 2027, {})), onlyItsOwn);
  EXPECT_EQ(signerProblem(selfSigned, signedWith("leaf", "velmo", 2027, {"self"})), onlyItsOwn);
  // Nor can a launcher whose subject is unknown tell a renewal.
  CodeSignature unnamed = signedWith("leaf", "", 2026, {"root"});
  EXPECT_EQ(signerProblem(unnamed, signedWith("leaf-2", "", 2027, {"root"})),
            "it is signed by Someone Else, not by this launcher's publisher");
}

}  // namespace
}  // namespace velmo::testing
