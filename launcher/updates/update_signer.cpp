/*
 * Compares two signatures step by step, from the same certificate to a renewal with the same
 * subject, root and a start no earlier, and returns the first reason against the setup. It only
 * compares fields, so both signatures must have been verified before.
 */
#include "updates/update_signer.h"

#include <algorithm>

namespace velmo {

std::string signerProblem(const CodeSignature& own, const CodeSignature& setup) {
  // Two empty publishers would compare equal, hence the check for empty first.
  if (!setup.publisher.empty() && setup.publisher == own.publisher) return "";
  const std::string by = "it is signed by " +
                         (setup.subject.empty() ? std::string("an unnamed signer") : setup.subject);
  if (own.subjectName.empty() || setup.subjectName != own.subjectName) {
    return by + ", not by this launcher's publisher";
  }
  // Each chain begins with its own signer, or it is no chain of that signature.
  if (own.chain.size() < 2 || own.chain.front() != own.publisher) {
    return by +
           " with another certificate than this launcher's, whose own has no issuer to "
           "tell a renewal by";
  }
  const std::string& anchor = own.chain.back();
  // The search skips the setup's own certificate, so the anchor must be one of its issuers: with
  // own chain A, I, R, a setup chain B, J, R passes and B, J does not.
  if (setup.chain.size() < 2 || setup.chain.front() != setup.publisher ||
      std::find(setup.chain.begin() + 1, setup.chain.end(), anchor) == setup.chain.end()) {
    return by + " with a certificate that does not lead up to this launcher's own root";
  }
  if (setup.issuedAt == 0 || setup.issuedAt < own.issuedAt) {
    return by + " with a certificate older than this launcher's";
  }
  return "";
}

}  // namespace velmo
