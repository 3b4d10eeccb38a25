/*
 * Decodes UTF-8 one sequence at a time, changes or classifies the code point, and encodes it
 * again. The lookups are binary searches, so the included tables must stay sorted by their first
 * field. Upper-casing goes straight through the text, while lower-casing decodes all of it first,
 * because a capital sigma depends on the letters on both sides. A byte that does not decode is
 * copied as it is and the walk goes on at the next one.
 */
#include "base/unicode.h"

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <vector>

namespace velmo {

namespace {

struct CasePair {
  std::uint32_t from, to;
};
struct LongerLower {
  std::uint32_t from;
  const char* to;  // UTF-8
};
struct CodeRange {
  std::uint32_t first, last;
};
#include "base/case_table.inc"

using MarkRange = CodeRange;
#include "base/mark_table.inc"

// Finds the first range that starts after c; only the range before it can hold c, which is true as
// long as the ranges do not overlap. At the table's beginning there is no such range.
template <std::size_t N>
bool inRanges(const CodeRange (&table)[N], char32_t c) {
  auto it = std::upper_bound(std::begin(table), std::end(table), c,
                             [](char32_t v, const CodeRange& r) { return v < r.first; });
  return it != std::begin(table) && c <= std::prev(it)->last;
}

}  // namespace

// Needs i < text.size(), since the first byte is read before any length check.
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& out) {
  const auto b = [&](std::size_t k) { return static_cast<unsigned char>(text[i + k]); };
  const std::size_t left = text.size() - i;
  const unsigned c = b(0);
  if (c < 0x80) {
    out = c;
    return 1;
  }
  // 0xC0 and 0xC1 could only begin an overlong form and 0x80 to 0xBF only continue a sequence, so
  // all of these get length 0.
  std::size_t len = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
  if (len == 0 || c > 0xF4 || left < len) return 0;
  // The mask keeps the lead byte's payload: for E2 82 AC, len is 3 and the mask 0x0F, so v goes
  // from 0x2 to 0x82 to 0x20AC.
  char32_t v = c & (0xFF >> (len + 1));
  for (std::size_t k = 1; k < len; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    v = (v << 6) | (b(k) & 0x3F);
  }
  // Indexed by length, the smallest value that needs that many bytes: E0 80 80 decodes to 0, below
  // 0x800, and is refused as overlong. Surrogates are refused too.
  static constexpr char32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
  if (v < minimum[len] || v > 0x10FFFF || (v >= 0xD800 && v <= 0xDFFF)) return 0;
  out = v;
  return len;
}

namespace {

// Checks nothing: c must be a real code point, so kNotACharacter has to be caught before this is
// called.
void encode(char32_t c, std::string& out) {
  if (c < 0x80) {
    out += char(c);
  } else if (c < 0x800) {
    out += char(0xC0 | (c >> 6));
    out += char(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += char(0xE0 | (c >> 12));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  } else {
    out += char(0xF0 | (c >> 18));
    out += char(0x80 | ((c >> 12) & 0x3F));
    out += char(0x80 | ((c >> 6) & 0x3F));
    out += char(0x80 | (c & 0x3F));
  }
}

template <std::size_t N>
char32_t mapped(const CasePair (&table)[N], char32_t c) {
  auto it = std::lower_bound(std::begin(table), std::end(table), c,
                             [](const CasePair& p, char32_t v) { return p.from < v; });
  return it != std::end(table) && it->from == c ? char32_t(it->to) : c;
}

template <std::size_t N>
std::string mapText(const CasePair (&table)[N], std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t len = decodeUtf8(text, i, c);
    if (len == 0) {
      out += text[i++];
      continue;
    }
    encode(mapped(table, c), out);
    i += len;
  }
  return out;
}

}  // namespace

namespace {

// kNotACharacter lies above 0x10FFFF, the highest value decodeUtf8 gives, so it can't be mistaken
// for a decoded character.
constexpr char32_t kCapitalSigma = 0x3A3, kFinalSigma = 0x3C2, kNotACharacter = 0xFFFFFFFF;

// The code points of a text, a stray byte standing as kNotACharacter (neither
// cased nor looked past); with each one's length in bytes.
struct Decoded {
  std::vector<char32_t> chars;
  std::vector<std::size_t> lengths;
};

// The two vectors stay in step and the lengths add up to text.size(); toLower relies on that to
// find its way back to the original bytes.
Decoded decodeAll(std::string_view text) {
  Decoded d;
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    std::size_t len = decodeUtf8(text, i, c);
    if (len == 0) {
      c = kNotACharacter;
      len = 1;
    }
    d.chars.push_back(c);
    d.lengths.push_back(len);
    i += len;
  }
  return d;
}

// Unicode's Final_Sigma: a cased letter before it, past case-ignorable ones,
// and none after it.
bool finalSigma(const std::vector<char32_t>& chars, std::size_t at) {
  const auto cased = [](std::size_t i, const std::vector<char32_t>& c) {
    return inRanges(sigmaCased, c[i]);
  };
  std::size_t before = at;
  while (before > 0 && inRanges(sigmaLooksPast, chars[before - 1])) --before;
  // A sigma with no cased letter before it, such as one standing alone, is not final and gets its
  // ordinary small form.
  if (before == 0 || !cased(before - 1, chars)) return false;
  std::size_t after = at + 1;
  while (after < chars.size() && inRanges(sigmaLooksPast, chars[after])) ++after;
  return after == chars.size() || !cased(after, chars);
}

}  // namespace

std::string toLower(std::string_view text) {
  const Decoded d = decodeAll(text);
  std::string out;
  out.reserve(text.size());
  std::size_t at = 0;
  // `at` is the byte offset of chars[i]. It moves in the loop's header, before i does, so that
  // every `continue` below keeps it right.
  for (std::size_t i = 0; i < d.chars.size(); at += d.lengths[i], ++i) {
    const char32_t c = d.chars[i];
    if (c == kNotACharacter) {
      out += text[at];
      continue;
    }
    if (c == kCapitalSigma && finalSigma(d.chars, i)) {
      encode(kFinalSigma, out);
      continue;
    }
    // Looked up before the one-to-one table, as these letters become more than one code point; the
    // replacement is UTF-8 already and is appended unencoded.
    auto longer = std::lower_bound(std::begin(longerLowerTable), std::end(longerLowerTable), c,
                                   [](const LongerLower& p, char32_t v) { return p.from < v; });
    if (longer != std::end(longerLowerTable) && longer->from == c) {
      out += longer->to;
      continue;
    }
    encode(mapped(lowerTable, c), out);
  }
  return out;
}
std::string toUpper(std::string_view text) {
  return mapText(upperTable, text);
}

bool isUnicodeSpace(char32_t c) {
  switch (c) {
    case 0x09:
    case 0x0A:
    case 0x0B:
    case 0x0C:
    case 0x0D:
    case 0x20:
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      // U+2000 to U+200A are the spaces of fixed width; the zero width space U+200B is not
      // counted.
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Returns a view into `text`, so the caller's string must outlive the result. Text of nothing but
// spaces gives an empty view.
std::string_view trimSpace(std::string_view text) {
  std::size_t start = 0;
  while (start < text.size()) {
    char32_t c;
    std::size_t len = decodeUtf8(text, start, c);
    if (len == 0 || !isUnicodeSpace(c)) break;
    start += len;
  }
  std::size_t end = text.size();
  while (end > start) {
    // Step back to the start of the last sequence.
    std::size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(text[k]) & 0xC0) == 0x80) --k;
    char32_t c;
    std::size_t len = decodeUtf8(text, k, c);
    // The sequence must fill exactly the bytes stepped over. In 61 C2 A0, k stops at 1 and length
    // 2 equals 3 - 1, so the no-break space goes; a space followed by a stray 0x80 gives 1 against
    // 2, and both stay.
    if (len != end - k || !isUnicodeSpace(c)) break;
    end = k;
  }
  return text.substr(start, end - start);
}

bool isBidiOrLineControl(char32_t c) {
  return c == 0x061C || c == 0x200E || c == 0x200F || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

bool isCombiningMark(char32_t c) {
  return inRanges(markTable, c);
}

}  // namespace velmo
