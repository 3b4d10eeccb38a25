#include "report/profile_rewrite.h"

#include <optional>

#include "base/unicode.h"

namespace velmo {

namespace {

constexpr std::string_view kMarker = "%USERPROFILE%";

bool isSep(char c) {
  return c == '\\' || c == '/';
}

bool asciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// One character of the text, or one separator, as written or as a file: URL
// writes it ("%20", "%C3%AD"); `length` is what it takes of the text.
struct Unit {
  std::string chars;
  std::size_t length = 0;
  bool sep = false;
};

std::optional<Unit> percentUnit(std::string_view text, std::size_t i) {
  auto byteAt = [&](std::size_t at) {
    if (at + 3 > text.size() || text[at] != '%') return -1;
    const int high = hexDigit(text[at + 1]), low = hexDigit(text[at + 2]);
    return high < 0 || low < 0 ? -1 : high * 16 + low;
  };
  const int lead = byteAt(i);
  if (lead < 0) return std::nullopt;
  const std::size_t n = lead < 0x80             ? 1
                        : (lead & 0xE0) == 0xC0 ? 2
                        : (lead & 0xF0) == 0xE0 ? 3
                        : (lead & 0xF8) == 0xF0 ? 4
                                                : 0;
  if (n == 0) return std::nullopt;
  Unit u;
  u.chars += char(lead);
  for (std::size_t k = 1; k < n; ++k) {
    const int next = byteAt(i + 3 * k);
    if (next < 0 || (next & 0xC0) != 0x80) return std::nullopt;
    u.chars += char(next);
  }
  u.length = 3 * n;
  u.sep = n == 1 && isSep(char(lead));
  return u;
}

Unit unitAt(std::string_view text, std::size_t i) {
  if (i >= text.size()) return {};
  if (auto encoded = percentUnit(text, i)) return *encoded;
  if (isSep(text[i])) return {std::string(1, text[i]), 1, true};
  char32_t ignored;
  std::size_t length = decodeUtf8(text, i, ignored);
  if (length == 0) length = 1;
  if (i + length > text.size()) return {};
  return {std::string(text.substr(i, length)), length, false};
}

// A character that can go on a folder's name: letters of any script, digits,
// and the punctuation names commonly hold between letters.
bool continuesName(std::string_view text, std::size_t i) {
  if (i >= text.size()) return false;
  if (auto encoded = percentUnit(text, i)) {
    const char c = encoded->chars[0];
    return asciiAlnum(c) || c == '_' || c == '-' || c == '$' || c == '~' ||
           static_cast<unsigned char>(c) >= 0x80;
  }
  const char c = text[i];
  if (asciiAlnum(c) || c == '_' || c == '-' || c == '$' || c == '~') return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;
  // "ana.old" goes on; "ana." at the end of a sentence does not.
  return c == '.' && i + 1 < text.size() && asciiAlnum(text[i + 1]);
}

// The spelling without separators at its end; empty when it names no folder
// below a drive or share root (rewriting "C:" everywhere would hide nothing
// and garble everything).
std::string usable(std::string_view spelling) {
  std::string s(spelling);
  while (!s.empty() && isSep(s.back())) s.pop_back();
  const std::size_t sep = s.find_last_of("\\/");
  if (sep == std::string::npos || sep + 1 >= s.size()) return {};
  // At least one part after the root: "C:\x" has its separator at 2.
  std::size_t parts = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (isSep(s[i]) && (i + 1 < s.size() && !isSep(s[i + 1]))) ++parts;
  }
  const bool unc = s.size() > 2 && isSep(s[0]) && isSep(s[1]);
  if (parts < (unc ? 3u : 1u)) return {};
  return s;
}

bool sameLetter(std::string_view a, std::string_view b) {
  return a == b || toUpper(a) == toUpper(b);
}

// The length of the text at `at` that spells `folder`, or 0.
std::size_t matchAt(std::string_view text, std::size_t at, std::string_view folder) {
  std::size_t i = at, k = 0;
  while (k < folder.size()) {
    if (isSep(folder[k])) {
      while (k < folder.size() && isSep(folder[k])) ++k;
      Unit u = unitAt(text, i);
      if (!u.sep) return 0;
      for (; u.sep; u = unitAt(text, i)) i += u.length;
      continue;
    }
    char32_t ignored;
    std::size_t lenF = decodeUtf8(folder, k, ignored);
    if (lenF == 0) lenF = 1;
    const Unit u = unitAt(text, i);
    if (u.length == 0 || u.sep || !sameLetter(u.chars, folder.substr(k, lenF))) return 0;
    i += u.length;
    k += lenF;
  }
  if (continuesName(text, i)) return 0;
  return i - at;
}

char foldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c == '/' ? '\\' : c;
}

}  // namespace

std::optional<std::string> networkProfile(std::string_view documents) {
  std::string folder(documents);
  while (!folder.empty() && isSep(folder.back())) folder.pop_back();
  if (folder.size() < 3 || !isSep(folder[0]) || !isSep(folder[1])) return std::nullopt;
  const std::size_t sep = folder.find_last_of("\\/");
  const std::string last = toUpper(folder.substr(sep + 1));
  // Redirected into a folder of the user's own (\\server\share\ana\Documents),
  // or to the user's home folder itself (\\server\home\ana).
  if (last == "DOCUMENTS" || last == "MY DOCUMENTS") folder.resize(sep);
  if (usable(folder).empty()) return std::nullopt;
  return folder;
}

std::string rewriteProfile(std::string_view text, const std::vector<std::string>& spellings) {
  std::vector<std::string> folders;
  for (const auto& s : spellings) {
    std::string f = usable(s);
    if (!f.empty()) folders.push_back(std::move(f));
  }
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    std::size_t matched = 0;
    for (const auto& folder : folders) {
      // A profile's path starts with an ASCII drive letter or separator: a
      // cheap look at one byte rules out nearly every position.
      if (foldAscii(text[i]) != foldAscii(folder[0])) continue;
      // A name that goes on from before is another folder too ("XC:\...").
      if (i > 0 && !isSep(folder[0]) && continuesName(text, i - 1) && text[i - 1] != '.') {
        continue;
      }
      if ((matched = matchAt(text, i, folder)) != 0) break;
    }
    if (matched != 0) {
      out += kMarker;
      i += matched;
    } else {
      out += text[i++];
    }
  }
  return out;
}

}  // namespace velmo
