#include "base/box_text.h"
#include "fixture.h"
#include "server/error_tail.h"

namespace velmo::testing {
namespace {

const std::string fffd = "\uFFFD", dots = "\u2026";

std::string times(const std::string& s, std::size_t k) {
  std::string out;
  for (std::size_t i = 0; i < k; ++i) out += s;
  return out;
}

TEST(BoxLine, LineSeparatorsAndDirectionControlsAreReplaced) {
  // Each would break the line, or show the text around it in another order.
  const char* controls[] = {"\u2028", "\u2029", "\u200e", "\u200f", "\u061c", "\u202a", "\u202b",
                            "\u202c", "\u202d", "\u202e", "\u2066", "\u2067", "\u2068", "\u2069"};
  for (const char* c : controls) {
    EXPECT_EQ(boxLine(std::string("Error: ") + c + "gnp.exe"), "Error: " + fffd + "gnp.exe") << c;
  }
  // Their neighbours in the tables are letters, spaces and joiners that a box shows as such.
  const char* kept[] = {"\u2027", "\u202f", "\u2065", "\u206a", "\u200d", "\u061b", "\u061d"};
  for (const char* c : kept)
    EXPECT_EQ(boxLine(std::string("a") + c + "b"), std::string("a") + c + "b");
}

TEST(BoxLine, KeepsAFewMarksOnEachLetter) {
  const std::string acute = "\u0301", ring = "\u20dd";  // Mn and Me
  const std::pair<std::string, std::string> cases[] = {
      {"e" + times(acute, 79) + "x", "e" + times(acute, 3) + "x"},
      {"e" + times(acute, 3) + "x", "e" + times(acute, 3) + "x"},
      {"a" + times(ring, 10) + "b" + times(acute, 10),
       "a" + times(ring, 3) + "b" + times(acute, 3)},
      // Vietnamese and Hebrew with their usual marks stay whole.
      {"Vie\u0323\u0302t", "Vie\u0323\u0302t"},
      {"\u05e9\u05bc\u05b8\u05c1", "\u05e9\u05bc\u05b8\u05c1"},
      // Marks with no letter before them, and after a stray byte, count alike.
      {times(acute, 9) + "z", times(acute, 3) + "z"},
      {"\xff" + times(acute, 9), "\xff" + times(acute, 3)},
      // A spacing mark (Mc) takes room of its own: not limited.
      {"\u0915" + times("\u0903", 5), "\u0915" + times("\u0903", 5)},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(boxLine(in), want) << in;
  // Dropped marks count towards no limit: a line of them stays short.
  EXPECT_EQ(boxLine(times("e" + times(acute, 50) + " ", 60)),
            times("e" + times(acute, 3) + " ", 39) + "e" + times(acute, 3) + dots);
}

TEST(BoxLine, AStretchWiderThanTheBoxKeepsBothEnds) {
  // A marked letter at either cut stays with its marks, or goes with them.
  const std::string marked = "m\u0301\u0301";
  EXPECT_EQ(
      boxLine(std::string(48, 'a') + marked + std::string(60, 'b') + marked + std::string(29, 'c')),
      std::string(48, 'a') + marked + dots + marked + std::string(29, 'c'));
  EXPECT_EQ(
      boxLine(std::string(49, 'a') + marked + std::string(60, 'b') + marked + std::string(30, 'c')),
      std::string(49, 'a') + dots + std::string(30, 'c'));
}

class ErrorTailTest : public LauncherTest {};

TEST_F(ErrorTailTest, ALastLineLongerThanTheWindowStillShowsTheLinesBeforeIt) {
  std::string seven;
  for (int i = 1; i <= 7; ++i) seven += "Error " + std::to_string(i) + "\n";
  const std::string huge = "at " + std::string(300 * 1024, 'h') + "(run.js:1:99)";
  fake.files[errorFile] = "(node:1) ExperimentalWarning: x\n" + seven + huge + "\n";
  EXPECT_EQ(tailErrors(),
            seven + "at " + std::string(49, 'h') + dots + std::string(17, 'h') + "(run.js:1:99)");

  // Longer than even the wide window: the part the window holds, after a "…".
  fake.files[errorFile] = seven + std::string(tailWideWindowBytes + 10, 'g') + "\r\n";
  EXPECT_EQ(tailErrors(), dots + std::string(48, 'g') + dots + std::string(30, 'g'));
  // Short enough for the first window: read once, as before.
  fake.files[errorFile] = seven + std::string(100 * 1024, 'k');
  EXPECT_EQ(tailErrors(), seven + std::string(49, 'k') + dots + std::string(30, 'k'));
  // A window that starts right after a line break starts with a whole line.
  fake.files[errorFile] = "x\n" + std::string(tailWindowBytes - 5, 'j') + "\nlast";
  EXPECT_EQ(tailErrors(), std::string(49, 'j') + dots + std::string(30, 'j') + "\nlast");
}

TEST(LastErrorLinesOfACutText, ShowTheCutLineAfterAnEllipsisUnlessItIsNoise) {
  EXPECT_EQ(lastErrorLines("tail of a line\nnext\n", true), dots + "tail of a line\nnext");
  EXPECT_EQ(lastErrorLines("ing ExperimentalWarning: x\nnext\n", true), "next");
  EXPECT_EQ(lastErrorLines("   \nnext\n", true), "next");
}

}  // namespace
}  // namespace velmo::testing
