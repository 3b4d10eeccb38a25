#include "profile_rewrite.h"

#include "unicode.h"

namespace velmo {

namespace {

constexpr std::string_view kMarker = "%USERPROFILE%";

bool isSep(char c) {
  return c == '\\' || c == '/';
}

bool asciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A character that can go on a folder's name: letters of any script, digits,
// and the punctuation names commonly hold between letters.
bool continuesName(std::string_view text, std::size_t i) {
  if (i >= text.size()) return false;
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
      if (i >= text.size() || !isSep(text[i])) return 0;
      while (i < text.size() && isSep(text[i])) ++i;
      continue;
    }
    char32_t ignored;
    std::size_t lenF = decodeUtf8(folder, k, ignored);
    std::size_t lenT = i < text.size() ? decodeUtf8(text, i, ignored) : 0;
    if (lenF == 0) lenF = 1;
    if (lenT == 0) lenT = 1;
    if (i + lenT > text.size() || !sameLetter(text.substr(i, lenT), folder.substr(k, lenF))) {
      return 0;
    }
    i += lenT;
    k += lenF;
  }
  if (continuesName(text, i)) return 0;
  return i - at;
}

char foldAscii(char c) {
  return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c == '/' ? '\\' : c;
}

}  // namespace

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
