#include "profile_rewrite.h"

#include <gtest/gtest.h>

namespace velmo::testing {
namespace {

TEST(ProfileRewrite, EverySpellingOfTheProfileIsHidden) {
  const std::vector<std::string> ana = {"C:\\Users\\ana", "C:\\Users\\ANAVEL~1"};
  struct Case {
    const char* what;
    std::string text, want;
    std::vector<std::string> spellings;
  } cases[] = {
      {"as Windows writes it", "open C:\\Users\\ana\\Desktop\\x.zip",
       "open %USERPROFILE%\\Desktop\\x.zip", ana},
      {"another case", "c:\\USERS\\Ana\\Documents", "%USERPROFILE%\\Documents", ana},
      {"forward slashes", "file:///C:/Users/ana/AppData/x.js:3",
       "file:///%USERPROFILE%/AppData/x.js:3", ana},
      {"escaped in a string", "path: 'C:\\\\Users\\\\ana\\\\data\\\\app.db'",
       "path: '%USERPROFILE%\\\\data\\\\app.db'", ana},
      {"JSON's escaped slashes", "\"C:\\/Users\\/ana\\/x\"", "\"%USERPROFILE%\\/x\"", ana},
      {"the folder itself, at the end", "profile: C:\\Users\\ana", "profile: %USERPROFILE%", ana},
      {"at the end of a sentence", "in C:\\Users\\ana.", "in %USERPROFILE%.", ana},
      {"quoted", "\"C:\\Users\\ana\"", "\"%USERPROFILE%\"", ana},
      {"the short 8.3 spelling", "TEMP=C:\\Users\\ANAVEL~1\\AppData", "TEMP=%USERPROFILE%\\AppData",
       ana},
      {"every time on a line", "C:\\Users\\ana;C:\\Users\\ana\\x", "%USERPROFILE%;%USERPROFILE%\\x",
       ana},
      {"a longer name is another folder", "C:\\Users\\anabel\\x C:\\Users\\ana.old",
       "C:\\Users\\anabel\\x C:\\Users\\ana.old", ana},
      {"a folder of that name elsewhere", "D:\\Users\\ana\\x", "D:\\Users\\ana\\x", ana},
      {"letters beyond ASCII, any case",
       "C:\\Users\\ÉLODIE\\x",
       "%USERPROFILE%\\x",
       {"C:\\Users\\élodie"}},
      {"a profile with a space",
       "C:\\Users\\Ana Smith\\Desktop",
       "%USERPROFILE%\\Desktop",
       {"C:\\Users\\Ana Smith"}},
      {"a spelling with a separator at its end",
       "C:\\Users\\ana\\x",
       "%USERPROFILE%\\x",
       {"C:\\Users\\ana\\"}},
      {"a roaming profile on a share",
       "\\\\srv\\home\\ana\\x",
       "%USERPROFILE%\\x",
       {"\\\\srv\\home\\ana"}},
      {"a root is no profile", "C:\\Windows", "C:\\Windows", {"C:\\", "C:", "", "\\\\srv\\home"}},
      {"bytes that are not UTF-8 pass", "\xff C:\\Users\\ana \xfe", "\xff %USERPROFILE% \xfe", ana},
      {"a share's root is no profile",
       "\\\\srv\\home\\bob",
       "\\\\srv\\home\\bob",
       {"\\\\srv\\home"}},
      {"a drive letter inside a word", "xC:\\Users\\ana", "xC:\\Users\\ana", ana},
      {"no profile known", "C:\\Users\\ana", "C:\\Users\\ana", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewriteProfile(c.text, c.spellings), c.want) << c.what;
  }
}

}  // namespace
}  // namespace velmo::testing
