// The command-line rules of command_line.cpp against the real CommandLineToArgvW.

#include <windows.h>

#include <shellapi.h>

#include <gtest/gtest.h>

#include "test_support.h"

#include "base/command_line.h"
#include "platform/windows/text.h"

namespace {

using namespace velmo::wintest;

TEST(CommandLine, SplitsAsTheSystemDoes) {
  const char* lines[] = {
      "prog",
      "prog a b c",
      "prog a\\\\\"b c\"",  // 2n backslashes before a quote: n, and the quote opens
      "prog a\\\\\\\"b",    // 2n+1: n and a literal quote
      "prog a\\\\b\\c",     // backslashes not before a quote stay
      "prog \"a\\\\\" b",   // a quoted argument ending in backslashes
      "prog \"\"",          // an empty argument
      "prog \"\" \"\" x",
      "prog a\"\"b",      // "" outside quotes
      "prog \"a\"\"b\"",  // "" inside quotes
      "prog \"a\"\"\"b\"",
      "prog \"\"\"",  // three quotes
      "prog \"\"\"a\"\"\" b",
      "prog a\"\"\"b c",
      "prog \"a b\"c d",
      "prog\ta\t\tb",  // tabs
      "prog a b   ",   // trailing spaces
      "prog \t ",
      "prog \"unclosed arg",
      "\"C:\\Program Files\\Velmo Books\\Velmo Books.exe\" --background",
      "\"C:\\odd\\\"name\" x",  // backslash before the quote of the program name
      "C:\\dir\\prog.exe\\ x",
      "\"prog\"x y",
      " leading",
      "prog B\xc3\xbc"
      "cher \"\xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac\" \xf0\x9f\x93\x9a",
  };
  for (const char* line : lines) {
    SCOPED_TRACE(line);
    EXPECT_EQ(velmo::splitCommandLine(line), systemSplit(line));
  }
}

TEST(CommandLine, BuiltLinesSplitBackUnchanged) {
  const std::vector<std::string> cases[] = {
      {},
      {""},
      {"", "", "x"},
      {"plain"},
      {"two words"},
      {"tab\there"},
      {" lead", "trail "},
      {"say \"hi\""},
      {"\""},
      {"\"\""},
      {"\\"},
      {"C:\\dir\\"},
      {"C:\\my dir\\"},
      {"C:\\my dir\\\\"},
      {"a\\\"b"},
      {"a\\\\\"b c"},
      {"\\\\server\\share\\f.txt"},
      {"--data=C:\\Users\\J\xc3\xbcrgen\\Velmo Books"},
      {"\xe2\x82\xac \xe6\x97\xa5\xe6\x9c\xac", "\xf0\x9f\x93\x9a"},
  };
  const std::string programs[] = {"node.exe", "C:\\Velmo Books\\runtime\\node.exe"};
  for (const auto& program : programs) {
    for (const auto& args : cases) {
      std::string line = velmo::buildCommandLine(program, args);
      SCOPED_TRACE(line);
      std::vector<std::string> expected{program};
      expected.insert(expected.end(), args.begin(), args.end());
      EXPECT_EQ(systemSplit(line), expected);
    }
  }
}

}  // namespace
