#pragma once
// Crypto and signatures: CNG's ECDSA and SHA-256, and Authenticode.

#include <string>
#include <vector>

#include "platform/values.h"

namespace velmo {

// An Authenticode signature as Windows judges it.
enum class SignatureState {
  none,     // the file carries no signature
  valid,    // WinVerifyTrust accepts it
  invalid,  // it is there but not accepted (changed file, untrusted or revoked certificate)
  unknown,  // the check could not be made (the file cannot be read)
};

struct CodeSignature {
  SignatureState state = SignatureState::unknown;
  std::string publisher;  // SHA-256 (hex) of the signer's certificate, when one is there
  std::string subject;    // the signer's name, for the log and the problem report
  std::string detail;     // what WinVerifyTrust said, for the log
  // What a renewed certificate keeps: the signer's subject as its DER bytes (hex).
  std::string subjectName = {};
  std::uint64_t issuedAt = 0;  // the signer's certificate is valid from (a system time)
  // SHA-256 (hex) of each certificate of the chain WinVerifyTrust built for a
  // valid signature, the signer's first, up to the root (or as far as the
  // system could go); empty unless valid.
  std::vector<std::string> chain = {};
};

}  // namespace velmo
