// Known folders and the shell, for real.

#include <windows.h>

#include <gtest/gtest.h>

#include "base/paths.h"
#include "platform/windows/text.h"
#include "platform/windows/windows_platform.h"

namespace {

// Asks WindowsPlatform for the user's known folders and checks that each exists on disk, not that
// it has a fixed path, so the tests hold for any account. Each answer may be empty, so it is
// asserted before it is used.
TEST(Shell, TheLocalApplicationDataFolderIsKnown) {
  velmo::WindowsPlatform win;
  const auto folder = win.localAppDataFolder();
  ASSERT_TRUE(folder);
  EXPECT_NE(GetFileAttributesW(velmo::widen(*folder).c_str()), INVALID_FILE_ATTRIBUTES);
}

TEST(Shell, DesktopAndProfileFolders) {
  velmo::WindowsPlatform win;
  auto desktop = win.desktopFolder();
  ASSERT_TRUE(desktop);
  EXPECT_TRUE(win.statFile(*desktop).directory) << *desktop;

  std::vector<std::string> profile = win.profileFolders();
  ASSERT_FALSE(profile.empty());
  EXPECT_TRUE(win.statFile(profile[0]).directory) << profile[0];
  // The first spelling is the reference: the others must name the same path or contain a tilde, as
  // short 8.3 names do.
  for (const auto& spelling : profile) {
    EXPECT_TRUE(velmo::samePath(spelling, profile[0]) || spelling.find('~') != std::string::npos)
        << spelling;
  }
}

TEST(Shell, TheDocumentsFolderIsKnown) {
  velmo::WindowsPlatform win;
  std::optional<std::string> documents = win.documentsFolder();
  ASSERT_TRUE(documents);
  EXPECT_TRUE(win.statFile(*documents).directory) << *documents;
}

}  // namespace
