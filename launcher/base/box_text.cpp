#include "base/box_text.h"

#include <vector>

#include "base/unicode.h"
#include "constants.h"

namespace velmo {

namespace {

const std::string_view replacement = "\uFFFD";
const std::string_view ellipsis = "\u2026";

// One character as the box shows it: its bytes and the columns it takes.
struct Shown {
  std::string_view bytes;
  std::size_t columns = 1;
  bool mark = false;
};

// The marks a letter keeps, and the columns a stretch's end keeps, bound what
// that end can hold: (30 + 1) * (3 + 1) characters, rounded up.
constexpr std::size_t endCapacity = 128;
static_assert(endCapacity >= (tailRunEndColumns + 1) * (marksPerLetter + 1));

// A NUL blanks a whole box; other control characters, the line separators and
// the bidirectional controls can hide or reorder the text around them.
bool unfitForBox(char32_t c) {
  return (c < 0x20 && c != '\t') || (c >= 0x7F && c <= 0x9F) || isBidiOrLineControl(c);
}

// The characters of a line as the box shows them, one at a time.
class Characters {
 public:
  explicit Characters(std::string_view line) : line_(line) {}

  bool next(Shown& s) {
    while (i_ < line_.size()) {
      const unsigned char b = static_cast<unsigned char>(line_[i_]);
      if (b >= 0x20 && b < 0x7F) {  // plain ASCII, most of any error file
        s = {line_.substr(i_++, 1)};
        marks_ = 0;
        return true;
      }
      char32_t c;
      const std::size_t len = decodeUtf8(line_, i_, c);
      if (len == 0) {
        s = {line_.substr(i_++, 1)};  // not UTF-8: one byte, which Windows shows as U+FFFD
        marks_ = 0;
        return true;
      }
      s = {line_.substr(i_, len)};
      i_ += len;
      if (c >= 0x300 && isCombiningMark(c)) {
        if (++marks_ > marksPerLetter) continue;
        s.columns = 0;
        s.mark = true;
      } else {
        marks_ = 0;
        if (c == '\t') s.columns = 8;
        if (unfitForBox(c)) s.bytes = replacement;
      }
      return true;
    }
    return false;
  }

 private:
  std::string_view line_;
  std::size_t i_ = 0, marks_ = 0;
};

// A stretch without a space. Only its start and its last columns are kept,
// so that a line of megabytes costs no more memory than a short one.
class Stretch {
 public:
  void add(const Shown& s) {
    columns_ += s.columns;
    if (columns_ <= tailRunColumns) start_.push_back(s);
    end_[(first_ + size_++) % endCapacity] = s;
    endColumns_ += s.columns;
    while (endColumns_ > tailRunEndColumns) dropFirst();
  }

  // Up to tailRunColumns as it stands; a wider one as its start, "…" and
  // its last columns, no wider than that. A letter at a cut keeps its marks
  // or goes with them.
  void flushTo(std::vector<Shown>& out) {
    if (columns_ <= tailRunColumns) {
      out.insert(out.end(), start_.begin(), start_.end());
    } else {
      while (size_ > 0 && end_[first_].mark) dropFirst();
      std::size_t used = endColumns_;
      for (const Shown& s : start_) {
        if (used + s.columns > tailRunColumns - 1) break;
        used += s.columns;
        out.push_back(s);
      }
      out.push_back({ellipsis});
      for (std::size_t k = 0; k < size_; ++k) out.push_back(end_[(first_ + k) % endCapacity]);
    }
    start_.clear();
    first_ = size_ = columns_ = endColumns_ = 0;
  }

 private:
  void dropFirst() {
    endColumns_ -= end_[first_].columns;
    first_ = (first_ + 1) % endCapacity;
    --size_;
  }

  std::vector<Shown> start_;
  Shown end_[endCapacity];  // a ring: its last columns, from first_
  std::size_t first_ = 0, size_ = 0, columns_ = 0, endColumns_ = 0;
};

}  // namespace

std::string boxLine(std::string_view line) {
  std::vector<Shown> shown;
  Stretch stretch;
  Characters characters(line);
  // Past the line's limit nothing more shows: stop at the next space.
  for (Shown s; shown.size() <= tailLineChars && characters.next(s);) {
    if (s.bytes.size() == 1 && s.bytes[0] == ' ') {
      stretch.flushTo(shown);
      shown.push_back(s);
    } else {
      stretch.add(s);
    }
  }
  stretch.flushTo(shown);

  const bool cut = shown.size() > tailLineChars;
  if (cut) shown.resize(tailLineChars - 1);
  std::string out;
  for (const Shown& s : shown) out += s.bytes;
  if (cut) out += ellipsis;
  return out;
}

std::string trayMenu() {
  return std::string("the tray menu (the ") + appName +
         " icon in the notification area, near the clock)";
}

}  // namespace velmo
