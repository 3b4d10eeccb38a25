#pragma once
// Unicode text helpers on UTF-8 strings. Bytes that are not valid UTF-8 pass
// through unchanged, so no input is ever lost or rejected.

#include <string>
#include <string_view>

namespace velmo {

// Decodes the UTF-8 sequence at text[i] into out; its length, or 0 when the
// bytes there are not valid UTF-8 (out is then left as it was).
std::size_t decodeUtf8(std::string_view text, std::size_t i, char32_t& out);

// Unicode's full lower-casing, as Python's str.lower(): U+0130 becomes "i" and
// a combining dot above, and a capital sigma at the end of a word the final one.
std::string toLower(std::string_view text);
std::string toUpper(std::string_view text);  // every letter of Unicode, one to one
bool isUnicodeSpace(char32_t c);
std::string_view trimSpace(std::string_view text);

// The characters that break a line or reorder the text around them without
// showing: the line and paragraph separators and the bidirectional marks,
// embeddings, overrides and isolates. A reader that splits lines at U+2028
// (Python's splitlines, say) would take one for a line end.
bool isBidiOrLineControl(char32_t c);
// A mark drawn over or under the letter before it (categories Mn and Me).
bool isCombiningMark(char32_t c);

}  // namespace velmo
