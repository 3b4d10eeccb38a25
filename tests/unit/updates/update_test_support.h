#pragma once
// Manifests, keys and signatures for the update tests, as the double takes them.

#include <string>

#include "fake_platform.h"
#include "updates/update_manifest.h"

namespace velmo::testing {

inline const std::string keyA = "04" + std::string(128, 'a');
inline const std::string keyB = "04" + std::string(128, 'b');
inline const std::string keyOther = "04" + std::string(128, 'c');

// The DER form of a signature r||s (64 bytes), as OpenSSL writes it.
inline std::string der(const std::string& raw) {
  auto integer = [](std::string v) {
    std::size_t zeros = 0;
    while (zeros + 1 < v.size() && v[zeros] == '\0') ++zeros;
    v = v.substr(zeros);
    if (static_cast<unsigned char>(v[0]) & 0x80) v.insert(v.begin(), '\0');
    return std::string("\x02", 1) + char(v.size()) + v;
  };
  const std::string body =
      integer(raw.substr(0, raw.size() / 2)) + integer(raw.substr(raw.size() / 2));
  return std::string("\x30", 1) + char(body.size()) + body;
}

// What the double takes for the signature of the text under the key.
inline std::string signedBy(const std::string& keyHex, const std::string& text) {
  return der(FakePlatform::fakeSignature(*publicKeyFromHex(keyHex), text));
}

inline const std::string setupBytes = "MZ setup 99";  // 11 bytes

struct ManifestLines {
  std::string version = "99.1";
  std::string url = "https://updates.example.com/Velmo%20Books%20Setup%2099.1.exe";
  std::string size = std::to_string(setupBytes.size());
  std::string sha256 = FakePlatform::fakeDigest(setupBytes);
  std::string released = "2026-12-20", expires = "2027-01-19";
  std::string note = "Backups of large books are faster.";

  std::string text() const {
    return "version=" + version + "\nurl=" + url + "\nsize=" + size + "\nsha256=" + sha256 +
           "\nreleased=" + released + "\nexpires=" + expires + "\nnote=" + note + "\n";
  }
};

}  // namespace velmo::testing
