#pragma once
// Crypto and signatures of the double: stand-ins of the right size for
// signatures and digests, not cryptography, and the Authenticode verdicts a
// test gives.

#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "fake/core.h"
#include "fake/files.h"

namespace velmo::testing {

class FakeCrypto : public virtual FakeCore, public virtual FakeFiles {
 public:
  bool cannotVerify = false;                        // no signature check can be made
  std::map<std::string, CodeSignature> signatures;  // path -> signature (else none)

  // What the double takes for the signature of a message under a key, and for
  // the SHA-256 of some bytes: stand-ins of the right size, not cryptography.
  static std::string fakeSignature(const std::string& key, const std::string& message) {
    std::string out;
    for (int i = 0; out.size() < 64; ++i) {
      const std::size_t h = std::hash<std::string>{}(key + "|" + message + "|" + std::to_string(i));
      for (int b = 0; b < 8 && out.size() < 64; ++b) out += char((h >> (8 * b)) & 0xff);
    }
    return out;
  }
  static std::string fakeDigest(const std::string& bytes) {
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (int i = 0; out.size() < 64; ++i) {
      std::size_t h = std::hash<std::string>{}(std::to_string(i) + ":" + bytes);
      for (int d = 0; d < 16; ++d, h >>= 4) out += hex[h & 15];
    }
    return out;
  }
  std::optional<bool> verifyEcdsaP256(const std::string& publicKey, const std::string& message,
                                      const std::string& signature) override {
    std::lock_guard l(mu);
    if (cannotVerify) return std::nullopt;
    return signature == fakeSignature(publicKey, message);
  }
  std::optional<std::string> sha256File(const std::string& path) override {
    std::lock_guard l(mu);
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return fakeDigest(it->second);
  }
  // What randomBytes gives: each call the next counted bytes; nothing when unset.
  bool noRandom = false;
  int randomCalls = 0;
  std::optional<std::string> randomBytes(std::size_t count) override {
    std::lock_guard l(mu);
    if (noRandom) return std::nullopt;
    ++randomCalls;
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += char((i * 7 + randomCalls * 31) & 0xff);
    return out;
  }
  CodeSignature codeSignature(const std::string& path) override {
    std::lock_guard l(mu);
    auto it = signatures.find(path);
    if (it != signatures.end()) return it->second;
    return {exists(path) ? SignatureState::none : SignatureState::unknown, "", "", ""};
  }
};

}  // namespace velmo::testing
