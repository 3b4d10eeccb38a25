#include <gtest/gtest.h>

#include "base/paths.h"
#include "base/unicode.h"

namespace velmo {
namespace {

TEST(Unicode, CaseMappingCoversAllScriptsAndKeepsBadBytes) {
  EXPECT_EQ(toLower("--BACKGROUND"), "--background");
  EXPECT_EQ(toLower("ÀÉÎÕÜ ΣΑΣ ДОМ Ǆ"), "àéîõü σας дом ǆ");
  EXPECT_EQ(toUpper("node_options"), "NODE_OPTIONS");
  EXPECT_EQ(toUpper("straße"), "STRAßE");  // one-to-one mappings only
  EXPECT_EQ(toLower("A\xff\xc3(B"), "a\xff\xc3(b");
}

// The full mapping, as Python's str.lower() gives it.
TEST(Unicode, LowerCasingIsTheFullMapping) {
  const std::pair<std::string, std::string> cases[] = {
      {"\u0130", "i\u0307"},  // one letter to two characters
      {"--BACKGROUND\u0130", "--backgroundi\u0307"},
      {"\u0130STANBUL", "i\u0307stanbul"},
      {"\u01C5", "\u01C6"},                                      // a title-case letter
      {"\u212A", "k"},                                           // the Kelvin sign
      {"\U00010400", "\U00010428"},                              // beyond the first plane
      {"\u1E9E", "\u00DF"},                                      // capital sharp s
      {"\u03A3", "\u03C3"},                                      // a sigma alone is not final
      {"\u039F\u0394\u039F\u03A3", "\u03BF\u03B4\u03BF\u03C2"},  // at a word's end
      {"\u03A3\u0391", "\u03C3\u03B1"},                          // at a word's start
      {"\u0391\u03A3 \u0391", "\u03B1\u03C2 \u03B1"},
      {"\u0391.\u03A3", "\u03B1.\u03C2"},              // past a case-ignorable one before it
      {"\u0391\u03A3'\u0391", "\u03B1\u03C3'\u03B1"},  // and after it
      {"\u0391\u03A3\u0301", "\u03B1\u03C2\u0301"},    // a mark after it
      {"\u0391\u03A3\xff", "\u03B1\u03C2\xff"},        // a stray byte is no letter
      {"\xff\u03A3", "\xff\u03C3"},
      {"\u0391\u03A3\u03A3", "\u03B1\u03C3\u03C2"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(toLower(in), want) << in;
}

TEST(Unicode, TrimsUnicodeWhiteSpace) {
  EXPECT_EQ(trimSpace("  \t\r\n"), "");
  EXPECT_EQ(trimSpace("\xe3\x80\x80x y\xc2\xa0"), "x y");  // ideographic and no-break space
  EXPECT_EQ(trimSpace("    at run.js:3"), "at run.js:3");
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white space
}

TEST(Paths, JoinAndCleanTheWindowsWay) {
  const std::pair<std::string, std::string> cases[] = {
      {joinPath({"C:\\Program Files\\Velmo Books", "data"}),
       "C:\\Program Files\\Velmo Books\\data"},
      {joinPath({"C:\\a\\", "\\b"}), "C:\\a\\b"},
      {joinPath({"C:\\a", "runtime", "node.exe"}), "C:\\a\\runtime\\node.exe"},
      {cleanPath("C:\\a\\.\\b\\..\\c"), "C:\\a\\c"},
      {cleanPath("C:/a//b/"), "C:\\a\\b"},
      {cleanPath("C:\\..\\x"), "C:\\x"},
      {cleanPath("..\\x\\..\\.."), "..\\.."},
      {cleanPath("\\\\server\\share\\x\\..\\y"), "\\\\server\\share\\y"},
      {cleanPath(""), "."},
      {dirOf("C:\\Program Files\\Velmo Books\\Velmo Books.exe"), "C:\\Program Files\\Velmo Books"},
      {dirOf("C:\\v.exe"), "C:\\"},
      {dirOf("v.exe"), "."},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
  EXPECT_TRUE(isAbsolutePath("C:\\x"));
  EXPECT_TRUE(isAbsolutePath("\\\\srv\\share\\x"));
  EXPECT_FALSE(isAbsolutePath(".\\x"));
  EXPECT_FALSE(isAbsolutePath("C:x"));
  EXPECT_TRUE(samePath("C:\\Windows\\explorer.exe", "c:\\WINDOWS\\.\\Explorer.EXE"));
}

}  // namespace
}  // namespace velmo
