/*
 * Checks the two directions of command line handling against each other: splitting a line into
 * arguments, and quoting arguments so that the splitter gives them back unchanged. The mode
 * argument, which is the first one after the program, is tested on whole lines as well. The tables
 * hold the edge cases of backslashes, quotes and blanks.
 */
#include <gtest/gtest.h>

#include "base/command_line.h"

namespace velmo {
namespace {

struct SplitCase {
  const char* line;
  std::vector<std::string> args;
};

// Backslashes count only before a quote: two and a quote give one backslash and open a quoted
// part, three and a quote give a backslash and a literal quote. Inside quotes, "" gives a literal
// quote and ends the quoted part, so "a""b c" splits at the blank. A leading blank makes the
// program name empty.
TEST(SplitCommandLine, FollowsTheWindowsRule) {
  const SplitCase cases[] = {
      {"prog", {"prog"}},
      {"\"C:\\Program Files\\a.exe\" --stop", {"C:\\Program Files\\a.exe", "--stop"}},
      {"C:\\a\\b.exe\\ x", {"C:\\a\\b.exe\\", "x"}},
      {"p a\tb  c ", {"p", "a", "b", "c"}},
      {"p \"a b\" c", {"p", "a b", "c"}},
      {"p a\\\\\\b", {"p", "a\\\\\\b"}},
      {"p a\\\\\"b c\"", {"p", "a\\b c"}},
      {"p a\\\\\\\"b", {"p", "a\\\"b"}},
      {"p \"\"", {"p", ""}},
      {"p \"\" \"\"", {"p", "", ""}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},
      {"p \"a\"\"b c\"", {"p", "a\"b", "c"}},
      {"p \"\"\"", {"p", "\""}},
      {"p \"\"\"\"", {"p", "\""}},
      {"p \"x\"y", {"p", "xy"}},
      {"p ünï \"cödé x\"", {"p", "ünï", "cödé x"}},
      {" --stop", {"", "--stop"}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCommandLine(c.line), c.args) << c.line;
}

// A blank, a tab or an empty argument calls for quotes. A trailing backslash is doubled only
// inside them, where it would otherwise escape the closing quote.
TEST(QuoteArg, QuotesOnlyWhatNeedsIt) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "\"\""},
      {"plain", "plain"},
      {"two words", "\"two words\""},
      {"tab\there", "\"tab\there\""},
      {"C:\\dir\\", "C:\\dir\\"},
      {"C:\\my dir\\", "\"C:\\my dir\\\\\""},
      {"say \"hi\"", "\"say \\\"hi\\\"\""},
      {"a\\\"b", "a\\\\\\\"b"},
      {"/select,C:\\Users\\ana\\Documents\\Velmo Books Backups\\v.db",
       "\"/select,C:\\Users\\ana\\Documents\\Velmo Books Backups\\v.db\""},
  };
  for (const auto& [arg, quoted] : cases) EXPECT_EQ(quoteArg(arg), quoted) << arg;
}

TEST(QuoteArg, RoundTripsThroughTheSplitter) {
  const std::vector<std::string> args = {
      "",     "a b",    "\\", "\\\\", "a\\", "a b\\",         "\"",
      "\\\"", "x\"\"y", " ",  "\t",   "é ü", "--app=http://x"};
  auto back = splitCommandLine(buildCommandLine("C:\\p\\node.exe", args));
  // Stops the test on a wrong count, since the loop below indexes back by the position in args.
  ASSERT_EQ(back.size(), args.size() + 1);
  EXPECT_EQ(back[0], "C:\\p\\node.exe");
  for (std::size_t i = 0; i < args.size(); ++i) EXPECT_EQ(back[i + 1], args[i]) << args[i];
}

TEST(ModeArgument, IsTheLowerCasedFirstArgument) {
  const std::pair<const char*, const char*> cases[] = {
      {"\"C:\\V B\\Velmo Books.exe\"", ""},
      {"v.exe --BackGround", "--background"},
      {"v.exe \" --background\"", " --background"},
      {"v.exe --stop --backup", "--stop"},
      {"v.exe --ÄRGER", "--ärger"},
      {"v.exe --\u0130", "--i\u0307"},  // the full mapping, into two characters
      {"v.exe \"\"", ""},
  };
  for (const auto& [line, mode] : cases) EXPECT_EQ(modeArgument(line), mode) << line;
}

}  // namespace
}  // namespace velmo
