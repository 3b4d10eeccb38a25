#pragma once
// Whether a downloaded setup is signed by this launcher's own publisher, in a
// way that outlives the renewal of the publisher's certificate. Two
// signatures in, as WinVerifyTrust judged them (both valid), a reason out.
//
// A setup counts when it is signed with the launcher's own certificate, or
// with a renewal of it: a certificate
// - with the very same subject, byte for byte,
// - whose chain, as Windows built it, holds the certificate at the top of the
//   launcher's own chain (its root, or the last issuer the system knew), and
// - valid from no earlier than the launcher's own, so that an older one (say
//   one replaced because its key was lost) never counts again once a launcher
//   signed with its successor runs.
// A launcher whose certificate has nothing above it (self-signed, or a chain
// that could not be built) takes only its own certificate.

#include <string>

#include "platform/platform.h"

namespace velmo {

// "" when the setup's signer is this launcher's publisher.
std::string signerProblem(const CodeSignature& own, const CodeSignature& setup);

}  // namespace velmo
