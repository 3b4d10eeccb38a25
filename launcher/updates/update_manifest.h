#pragma once
// The update feed's manifest: its format, its signature and the checks that
// decide whether it counts. Bytes in, a verdict out; the one call out is the
// seam's signature check (CNG).
//
// The manifest is UTF-8 text, one "key=value" line each, every line ending in
// a line feed; each key at most once; keys it does not know are left alone:
//   version=10.87            MAJOR.MINOR[.PATCH[.BUILD]], numbers only
//   url=https://...          the setup (https; http only on a loopback host)
//   size=23456789            the setup's bytes
//   sha256=<64 hex digits>   the setup's SHA-256
//   released=2027-01-02      the release date (UTC)
//   expires=2027-02-01       from this day on (00:00 UTC) the manifest no longer counts
//   note=...                 a line for the user, shown before the install
// Its signature, served at the feed's address with ".sig" appended, is the
// DER form of an ECDSA P-256 signature over SHA-256 of the manifest's exact bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

inline constexpr std::uint64_t kMaxManifestBytes = 16 * 1024;
inline constexpr std::uint64_t kMaxSignatureBytes = 128;
inline constexpr std::uint64_t kMaxSetupBytes = 1024ull * 1024 * 1024;
inline constexpr std::size_t kMaxNoteBytes = 600;

struct Manifest {
  std::string version, url, sha256, released, expires, note;
  std::uint64_t size = 0;
};

struct ParsedManifest {
  std::optional<Manifest> manifest;
  std::string problem;  // why it is no manifest, when it is not
};

ParsedManifest parseManifest(std::string_view bytes);

// Numbers separated by dots, one to four of them, none empty or over nine digits.
bool validVersion(std::string_view v);
// Part by part as numbers, missing parts count as 0: -1, 0 or 1; nothing when
// either is no version.
std::optional<int> compareVersions(std::string_view a, std::string_view b);

// Days since 1970-01-01 of a real date written YYYY-MM-DD, or nothing.
std::optional<std::int64_t> dateDay(std::string_view date);
// Whether the manifest no longer counts at `now` (the system's file time, UTC).
bool expired(const Manifest& m, std::uint64_t now);

// https with a host; http only for 127.0.0.1, [::1] or localhost. No spaces,
// no control characters, no user name or password in it.
bool allowedAddress(std::string_view url);

// The 64 bytes r||s of a DER-encoded ECDSA P-256 signature, strictly parsed.
std::optional<std::string> signatureFromDer(std::string_view der);
// The 64 bytes X||Y of a public key written as 130 hex digits of its
// uncompressed point ("04" X Y).
std::optional<std::string> publicKeyFromHex(std::string_view hex);

enum class Verdict {
  offer,         // signed by one of our keys, newer, not expired
  notNewer,      // good, but not newer than what runs
  expired,       // good, but past its expiry date
  badSignature,  // no key of ours signed these bytes
  malformed,     // signed or not, no manifest of the format above
  noCheck,       // the signature could not be checked
};

struct ManifestCheck {
  Verdict verdict = Verdict::malformed;
  std::string why;  // for the log
  Manifest manifest;
};

// The signature first, then the format, the version and the expiry.
ManifestCheck checkManifest(std::string_view bytes, std::string_view signatureDer,
                            const std::vector<std::string>& keysHex, std::string_view running,
                            std::uint64_t now);

}  // namespace velmo
