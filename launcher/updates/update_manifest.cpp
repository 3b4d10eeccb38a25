/*
 * Decides whether a manifest may be offered as an update, and holds the strict parsers that
 * decision rests on. checkManifest converts the DER signature to raw form, verifies the untouched
 * bytes against the given keys, and only then lets parseManifest read them; version and expiry are
 * judged last. The helpers keep no state and report bad input through an empty optional, false or
 * a problem text. Several rely on an earlier check, as versionParts does on validVersion, so keep
 * that order. The update folder uses the version functions too.
 */
#include "updates/update_manifest.h"

#include "books/backup_rules.h"
#include "platform/platform.h"

namespace velmo {

namespace {

// ASCII digits only, and empty text is refused; callers limit the length before converting, so the
// conversions cannot overflow.
bool digits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Needs text that validVersion accepted: characters are not checked here, and its limit of 9
// digits keeps each part far inside 64 bits.
std::vector<std::uint64_t> versionParts(std::string_view v) {
  std::vector<std::uint64_t> parts;
  for (;;) {
    const std::size_t dot = v.find('.');
    std::string_view part = v.substr(0, dot);
    std::uint64_t n = 0;
    for (char c : part) n = n * 10 + std::uint64_t(c - '0');
    parts.push_back(n);
    if (dot == v.npos) return parts;
    v.remove_prefix(dot + 1);
  }
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Empty text passes, so the caller checks the length. Capitals are refused because the hash is
// later compared as text.
bool lowerHex(std::string_view s) {
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// A strict DER length and INTEGER reader over the signature.
struct Der {
  // The bytes not read yet. Each reader takes its own from the front, and a failed read may leave
  // this part way, so a caller must stop at the first failure.
  std::string_view rest;

  // Takes the short form up to 127 or 0x81 with one byte from 128: 0x46 reads as 70, 0x81 0x80 as
  // 128, and 0x81 0x46 is refused. Allowing one form per length keeps a signature from having
  // several encodings.
  std::optional<std::size_t> length() {
    if (rest.empty()) return std::nullopt;
    const unsigned char first = static_cast<unsigned char>(rest[0]);
    rest.remove_prefix(1);
    if (first < 0x80) return first;
    if (first != 0x81 || rest.empty()) return std::nullopt;  // no signature needs more
    const unsigned char n = static_cast<unsigned char>(rest[0]);
    rest.remove_prefix(1);
    if (n < 0x80) return std::nullopt;  // not the shortest form
    return n;
  }

  // A positive INTEGER of at most 32 bytes of value, left-padded to 32.
  std::optional<std::string> integer() {
    // 0x02 is the DER tag of an INTEGER.
    if (rest.empty() || rest[0] != 0x02) return std::nullopt;
    rest.remove_prefix(1);
    auto n = length();
    if (!n || *n == 0 || *n > rest.size()) return std::nullopt;
    std::string_view v = rest.substr(0, *n);
    rest.remove_prefix(*n);
    if (static_cast<unsigned char>(v[0]) & 0x80) return std::nullopt;  // negative
    if (v.size() > 1 && v[0] == 0 && !(static_cast<unsigned char>(v[1]) & 0x80)) {
      return std::nullopt;  // a leading zero that is not needed
    }
    // DER puts a zero before a value whose top bit is set, so a 32-byte number can arrive as 33
    // bytes. The zero goes before the size test, or such signatures would be refused.
    if (v[0] == 0) v.remove_prefix(1);
    if (v.size() > 32) return std::nullopt;
    return std::string(32 - v.size(), '\0') + std::string(v);
  }
};

// Compares exact text: an IPv6 host keeps its brackets, and other spellings of loopback do not
// match.
bool loopbackHost(std::string_view host) {
  return host == "127.0.0.1" || host == "[::1]" || host == "localhost";
}

}  // namespace

// One to four parts of 1 to 9 digits: "10.87" passes, while "", "1." and "1..2" fail on an empty
// part and "1.2.3.4.5" on the fifth.
bool validVersion(std::string_view v) {
  int parts = 0;
  for (;;) {
    const std::size_t dot = v.find('.');
    const std::string_view part = v.substr(0, dot);
    if (!digits(part) || part.size() > 9 || ++parts > 4) return false;
    if (dot == v.npos) return true;
    v.remove_prefix(dot + 1);
  }
}

// Missing parts count as zero, so 10.87 equals 10.87.0, and 10.9 is older than 10.87. Nothing
// comes back if either text is invalid; each caller picks the fallback that makes it do nothing.
std::optional<int> compareVersions(std::string_view a, std::string_view b) {
  if (!validVersion(a) || !validVersion(b)) return std::nullopt;
  std::vector<std::uint64_t> x = versionParts(a), y = versionParts(b);
  x.resize(4, 0);
  y.resize(4, 0);
  for (std::size_t i = 0; i < 4; ++i) {
    if (x[i] != y[i]) return x[i] < y[i] ? -1 : 1;
  }
  return 0;
}

// Takes YYYY-MM-DD only, from 1970 on. The digit tests come before stoi, which would throw on
// other text.
std::optional<std::int64_t> dateDay(std::string_view date) {
  if (date.size() != 10 || date[4] != '-' || date[7] != '-') return std::nullopt;
  const std::string_view ys = date.substr(0, 4), ms = date.substr(5, 2), ds = date.substr(8, 2);
  if (!digits(ys) || !digits(ms) || !digits(ds)) return std::nullopt;
  const int y = std::stoi(std::string(ys)), m = std::stoi(std::string(ms)),
            d = std::stoi(std::string(ds));
  static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  // The month is tested before it indexes the table; the comparison adds one day for a leap
  // February, so 2024-02-29 passes and 2023-02-29 does not.
  if (y < 1970 || m < 1 || m > 12 || d < 1 || d > days[m - 1] + (m == 2 && leap)) {
    return std::nullopt;
  }
  return dayNumber(y, m, d);
}

bool expired(const Manifest& m, std::uint64_t now) {
  const auto until = dateDay(m.expires);
  if (!until) return true;
  // Whole days of the file time, shifted to the day count that dateDay uses so that the two
  // compare.
  const std::int64_t today = std::int64_t(now / (86'400ull * kFileTimePerSecond)) - 134774;
  // The expiry day itself is already too late: a manifest with 2030-05-02 is last good on
  // 2030-05-01. An unreadable date counts as expired.
  return today >= *until;
}

// Plain http passes only for a loopback host. The scheme must be in lower case.
bool allowedAddress(std::string_view url) {
  for (char c : url) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f || c == '\\') return false;
  }
  bool secure;
  if (url.rfind("https://", 0) == 0) {
    secure = true;
    url.remove_prefix(8);
  } else if (url.rfind("http://", 0) == 0) {
    secure = false;
    url.remove_prefix(7);
  } else {
    return false;
  }
  const std::string_view authority = url.substr(0, url.find_first_of("/?#"));
  // Text before an '@' is user information, not the host, and could make an address look like
  // another one.
  if (authority.empty() || authority.find('@') != authority.npos) return false;
  std::string_view host = authority;
  const std::size_t colon = authority.rfind(':');
  // A colon with ']' after it lies inside an IPv6 host. "[::1]" thus has no port, while
  // "[::1]:8080" splits into "[::1]" and 8080.
  if (colon != authority.npos && authority.find(']', colon) == authority.npos) {
    const std::string_view portText = authority.substr(colon + 1);
    // At most five digits keep stoi in range; a colon with no port after it is refused.
    if (!digits(portText) || portText.size() > 5 || std::stoi(std::string(portText)) > 65535) {
      return false;
    }
    host = authority.substr(0, colon);
  }
  if (host.empty()) return false;
  return secure || loopbackHost(host);
}

// Expects a SEQUENCE (0x30) of exactly two INTEGERs and returns them as 64 bytes, r then s, each
// padded to 32, the form passed to verifyEcdsaP256.
std::optional<std::string> signatureFromDer(std::string_view der) {
  Der d{der};
  if (d.rest.empty() || d.rest[0] != 0x30) return std::nullopt;
  d.rest.remove_prefix(1);
  auto n = d.length();
  if (!n || *n != d.rest.size()) return std::nullopt;  // nothing after it, nothing missing
  auto r = d.integer();
  if (!r) return std::nullopt;
  auto s = d.integer();
  if (!s || !d.rest.empty()) return std::nullopt;
  return *r + *s;
}

// 130 digits are 65 bytes: the 04 that marks an uncompressed point, then x and y of 32 bytes each.
// The 04 is dropped and 64 bytes are returned; either letter case is accepted.
std::optional<std::string> publicKeyFromHex(std::string_view hex) {
  if (hex.size() != 130 || hex.substr(0, 2) != "04") return std::nullopt;
  std::string out;
  for (std::size_t i = 2; i < hex.size(); i += 2) {
    const int hi = hexDigit(hex[i]), lo = hexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += char(hi * 16 + lo);
  }
  return out;
}

ParsedManifest parseManifest(std::string_view bytes) {
  ParsedManifest result;
  // Leaves result.manifest empty, which is how the caller recognises a refusal.
  auto refuse = [&](std::string why) {
    result.problem = std::move(why);
    return result;
  };
  if (bytes.size() > kMaxManifestBytes) return refuse("it is longer than any manifest");
  // A missing final line feed shows a cut-off text, and the line loop relies on it to find an end
  // for every line.
  if (bytes.empty() || bytes.back() != '\n') return refuse("its last line has no line feed");
  Manifest m;
  // Ties a key to the place its value goes; `seen` tells an absent key from an empty value.
  struct Field {
    const char* key;
    std::string* value;
    bool seen = false;
  };
  std::string sizeText;
  Field fields[] = {{"version", &m.version}, {"url", &m.url},           {"size", &sizeText},
                    {"sha256", &m.sha256},   {"released", &m.released}, {"expires", &m.expires},
                    {"note", &m.note}};
  std::string_view rest = bytes;
  int lineNumber = 0;
  while (!rest.empty()) {
    // Never npos, thanks to the line feed test above; without it, end + 1 would wrap to 0 and the
    // loop would not advance.
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end + 1);
    ++lineNumber;
    // Tabs and carriage returns count as control characters, so a manifest with CRLF line ends is
    // refused.
    for (char c : line) {
      if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
        return refuse("line " + std::to_string(lineNumber) + " holds a control character");
      }
    }
    // Splits at the first '=', so a url may hold more of them in its value.
    const std::size_t eq = line.find('=');
    if (eq == line.npos || eq == 0) {
      return refuse("line " + std::to_string(lineNumber) + " is no key=value line");
    }
    const std::string_view key = line.substr(0, eq);
    // A key not in the table matches nothing and its line is ignored, so new keys do not make a
    // manifest unreadable here.
    for (Field& f : fields) {
      if (key != f.key) continue;
      if (f.seen) return refuse(std::string(f.key) + " is given twice");
      f.seen = true;
      *f.value = std::string(line.substr(eq + 1));
    }
  }
  // All seven keys must be there, the note too, though its value may be empty.
  for (const Field& f : fields) {
    if (!f.seen) return refuse(std::string("it has no ") + f.key);
  }
  if (!validVersion(m.version)) return refuse("the version \"" + m.version + "\" is no version");
  if (!allowedAddress(m.url)) return refuse("the setup's address is not https");
  // The tests run left to right: digits and length first, so that stoull neither throws nor
  // overflows.
  if (!digits(sizeText) || sizeText.size() > 10 || std::stoull(sizeText) == 0 ||
      std::stoull(sizeText) > kMaxSetupBytes) {
    return refuse("the size \"" + sizeText + "\" is no size of a setup");
  }
  m.size = std::stoull(sizeText);
  if (m.sha256.size() != 64 || !lowerHex(m.sha256)) {
    return refuse("the sha256 is not 64 lowercase hex digits");
  }
  const auto released = dateDay(m.released), expires = dateDay(m.expires);
  if (!released) return refuse("the release date \"" + m.released + "\" is no date");
  if (!expires) return refuse("the expiry date \"" + m.expires + "\" is no date");
  if (*expires <= *released) return refuse("it expires before it was released");
  if (m.note.size() > kMaxNoteBytes) return refuse("the note is too long");
  result.manifest = std::move(m);
  return result;
}

ManifestCheck checkManifest(std::string_view bytes, std::string_view signatureDer,
                            const std::vector<std::string>& keysHex, std::string_view running,
                            std::uint64_t now) {
  ManifestCheck c;
  const auto signature = signatureFromDer(signatureDer);
  if (!signature) {
    c.verdict = Verdict::badSignature;
    c.why = "its signature is no ECDSA signature";
    return c;
  }
  // `unchecked` remembers that some verification gave no answer, which is reported as noCheck
  // instead of as a bad signature.
  bool signedByUs = false, unchecked = false;
  for (const std::string& hex : keysHex) {
    const auto key = publicKeyFromHex(hex);
    // A key that cannot be decoded is passed over, so the others still get their turn; one good
    // key is enough.
    if (!key) continue;
    const auto good = sys().verifyEcdsaP256(*key, std::string(bytes), *signature);
    if (!good) unchecked = true;
    if (good.value_or(false)) {
      signedByUs = true;
      break;
    }
  }
  if (!signedByUs) {
    c.verdict = unchecked ? Verdict::noCheck : Verdict::badSignature;
    c.why = unchecked ? "its signature could not be checked"
                      : "its signature is not made with a key of ours";
    return c;
  }
  // The same bytes that were verified are parsed; nothing in them is read before a key has
  // matched.
  ParsedManifest parsed = parseManifest(bytes);
  if (!parsed.manifest) {
    c.verdict = Verdict::malformed;
    c.why = parsed.problem;
    return c;
  }
  // Set before the last two tests, so the notNewer and expired verdicts carry the manifest as
  // well.
  c.manifest = *parsed.manifest;
  // If the running version cannot be compared, the fallback 0 means not newer and nothing is
  // offered. This comes before the expiry test, so an old manifest for the running version reports
  // notNewer.
  if (compareVersions(c.manifest.version, running).value_or(0) <= 0) {
    c.verdict = Verdict::notNewer;
    c.why = "it offers " + c.manifest.version + ", not newer than " + std::string(running);
    return c;
  }
  if (expired(c.manifest, now)) {
    c.verdict = Verdict::expired;
    c.why = "it expired on " + c.manifest.expires;
    return c;
  }
  c.verdict = Verdict::offer;
  return c;
}

}  // namespace velmo
