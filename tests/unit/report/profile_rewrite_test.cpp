#include "report/profile_rewrite.h"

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
      // As a file: URL writes the path, a space and every byte beyond ASCII percent-encoded.
      {"percent-encoded in a URL",
       "at file:///C:/Users/Ana%20Mar%C3%ADa/AppData/Local/x.js:3",
       "at file:///%USERPROFILE%/AppData/Local/x.js:3",
       {"C:\\Users\\Ana María"}},
      {"percent-encoded in lower case, with encoded separators",
       "C:%5cUsers%2fana%20mar%c3%8da%5Cx",
       "%USERPROFILE%%5Cx",
       {"C:\\Users\\Ana María"}},
      {"an encoded letter that goes on is another folder",
       "file:///C:/Users/Ana%20Mar%C3%ADa%C3%A9/x",
       "file:///C:/Users/Ana%20Mar%C3%ADa%C3%A9/x",
       {"C:\\Users\\Ana María"}},
      {"a broken encoding is no match", "C:/Users/Ana%2", "C:/Users/Ana%2", {"C:\\Users\\Ana "}},
      {"an encoded space ends the name", "C:/Users/ana%20and%20more", "%USERPROFILE%%20and%20more",
       ana},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(rewriteProfile(c.text, c.spellings), c.want) << c.what;
  }
}

TEST(ProfileRewrite, DocumentsOnANetworkShareNamesTheUserThere) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {"\\\\files\\home$\\ana\\Documents", "\\\\files\\home$\\ana"},
      {"\\\\files\\users\\ana\\My Documents\\", "\\\\files\\users\\ana"},
      {"//files/users/ana/documents", "//files/users/ana"},
      // Redirected to the user's home folder itself.
      {"\\\\files\\home\\ana", "\\\\files\\home\\ana"},
      // Nothing below the share names anybody.
      {"\\\\files\\ana$\\Documents", std::nullopt},
      {"\\\\files\\home", std::nullopt},
      {"C:\\Users\\ana\\Documents", std::nullopt},
      {"D:\\Documents", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [documents, profile] : cases) {
    EXPECT_EQ(networkProfile(documents), profile) << documents;
  }
  const auto unc = networkProfile("\\\\files\\home$\\ana\\Documents");
  ASSERT_TRUE(unc);
  EXPECT_EQ(rewriteProfile("Backups (\\\\FILES\\home$\\ana\\Documents\\Velmo Books Backups)",
                           {"C:\\Users\\ana", *unc}),
            "Backups (%USERPROFILE%\\Documents\\Velmo Books Backups)");
}

}  // namespace
}  // namespace velmo::testing
