// The second place for backups: which folders it may be, how a copy there is
// made and checked, how a drive is found again, the menu's line, the balloon
// about old copies, and what the retention rule may delete there.

#include "books/second_place.h"
#include "backup_fixture.h"
#include "books/good_backups.h"
#include "books/second_copy.h"
#include "books/second_keeper.h"
#include "server/tooltip.h"
#include "tray/second_place_item.h"

namespace velmo::testing {
namespace {

// The tests run the second place's free functions against a fake platform whose files, folders,
// drives, links, registry and menu are plain containers in memory. Each test builds an install in
// a healthy state, changes those containers or sets a hook such as onCopy or onRename to arrange
// one situation, calls the function and then reads the same containers back. The first tests cover
// the setting and its menu item, the next ones a single copy, its marker and the retention, then
// the texts, and the last ones the queue that copies in the background. Work from that queue must
// have ended before its results are read.
const char* place = "E:\\Velmo Books";
const char* backupFile =
    "C:\\Users\\ana\\Documents\\Velmo Books Backups\\velmo-books-20261221-090507.db";
// A copy keeps the file name of its backup, so this is the expected path whenever that name is
// still free in the place.
const std::string copyThere = std::string(place) + "\\velmo-books-20261221-090507.db";
const std::string temporaryThere = std::string(place) + "\\~velmo-books-20261221-090507.db.tmp";
// The file in the place whose text carries an id. The drive tests rely on that id, not on the
// drive letter, to tell whether a folder is the place.
const std::string marker = std::string(place) + "\\" + kMarkerName;
const std::string userValue = std::string(kSettingsKey) + "\\" + kSecondPlaceValue;

// The starting state in which a copy succeeds: one backup written at the fake's present time, both
// drives connected, the place existing and kept as the user's setting. A test then spoils just
// what it is about, so a change here shifts the ground under all tests that build on it.
struct PlaceInstall : BackupInstall {
  PlaceInstall() {
    fake.dirs.insert(backups);
    fake.files[backupFile] = "SQLite format 3 checked";
    fake.writeTimes[backupFile] = fake.systemNow;
    fake.drives = {"C:\\", "E:\\"};
    // The root needs its own entry besides the one in drives: a drive that is listed but whose
    // root is not a folder counts as not connected, as the C:\Gone checks further down show.
    fake.dirs.insert("E:\\");
    fake.dirs.insert(place);
    fake.setRegistryString(kSettingsKey, kSecondPlaceValue, place);
  }
  // What is in a folder of the fake, by name, but the marker.
  std::vector<std::string> namesIn(const std::string& folder) {
    std::vector<std::string> out;
    // A folder that cannot be listed gives an empty result here, the same as an empty folder. A
    // test that makes a folder unreadable has to undo that before it counts names.
    for (const FolderEntry& e : fake.listFolder(folder).value_or(std::vector<FolderEntry>{})) {
      if (e.name != kMarkerName) out.push_back(e.name);
    }
    return out;
  }
  std::string recordText() {
    std::lock_guard l(fake.mu);
    // Indexing gives an empty text when no record file exists yet, so "" means that nothing has
    // been recorded.
    return fake.files[secondCopiesFile()];
  }
};

TEST(SecondPlace, FoldersThatCannotBeThePlaceAreRefusedWithTheirReason) {
  struct Case {
    std::string folder;
    std::string why;  // "" when it may be the place
  };
  // The expected reasons also fix the order of the checks. The data folder lies inside the
  // program's folder, so both reasons would fit it, and the narrower one has to win. Other rows
  // hold that letter case and a trailing backslash make no difference, and that a path is compared
  // by whole folder names: "Velmo Books Copies" is not inside "Velmo Books".
  const std::vector<Case> cases = {
      {"E:\\Velmo Books", ""},
      {"\\\\server\\share\\ana", ""},
      {"C:\\Users\\ana\\Documents", ""},  // above the backup folder: its copies sit beside it
      {"Velmo Books", "it is not a full path"},
      {installDir,
       "it is inside the folder of Velmo Books C:\\Program Files\\Velmo Books, beside "
       "the books themselves"},
      {"c:\\program files\\velmo books\\runtime", "it is inside the folder of Velmo Books"},
      {dataFolder, "it is inside the data folder"},
      {std::string(dataFolder) + "\\copies", "it is inside the data folder"},
      {backups, "it is the backup folder itself"},
      {std::string(backups) + "\\Automatic", "it is inside the backup folder"},
      {std::string(backups) + "\\more\\", "it is inside the backup folder"},
      {"E:\\Link", "it is a link or junction to another place"},
      {"E:\\Unknown", "it cannot be looked at"},
      {"C:\\Program Files\\Velmo Books Copies", ""},  // a name that only begins alike
  };
  for (const Case& c : cases) {
    PlaceInstall in;
    // These folders are made to exist so that the answer for them comes from where they are or
    // what they are, not from their being missing.
    for (const char* f : {"E:\\Link", "E:\\Unknown", "C:\\Users\\ana\\Documents",
                          "\\\\server\\share\\ana", "C:\\Program Files\\Velmo Books Copies"}) {
      in.fake.dirs.insert(f);
    }
    in.fake.links.insert("E:\\Link");
    // Here the fake cannot say whether the folder is a link. The expected answer is a refusal, so
    // not knowing is treated like a bad folder, not like a good one.
    in.fake.unknownLinks.insert("E:\\Unknown");
    const std::string why = refusedSecondPlace(c.folder);
    // An accepted folder is compared in full, because the prefix check below would pass for any
    // reason when the expected text is empty.
    if (c.why.empty()) {
      EXPECT_EQ(why, "") << c.folder;
    } else {
      // Searching from position 0 makes this a test of how the reason begins. "It is inside the
      // data folder" therefore also matches a reason that goes on with the folder's path and
      // "beside the books themselves".
      EXPECT_EQ(why.rfind(c.why, 0), 0u) << c.folder << ": " << why;
    }
  }
}

TEST(SecondPlace, TheMenuItemChoosesRefusesAndStopsKeepingThePlace) {
  PlaceInstall in;
  FakePlatform& f = in.fake;
  // The fixture has already set a place, and this test has to start from none.
  f.deleteRegistryValue(kSettingsKey, kSecondPlaceValue);
  const int item = addSecondPlaceItem();
  EXPECT_FALSE(f.trayChecked(item));
  // Inside the data folder: a box says why, nothing is kept.
  f.chosenFolders = {std::string(dataFolder) + "\\copies", std::string(place)};
  secondPlaceClicked(item);
  ASSERT_EQ(in.boxes().size(), 1u);
  EXPECT_EQ(in.boxes()[0].text,
            "Backups cannot be kept in C:\\Program Files\\Velmo Books\\data\\copies: it is inside "
            "the data folder C:\\Program Files\\Velmo Books\\data, beside the books "
            "themselves.\n\nChoose another folder, such as one on a USB drive or a network share.");
  EXPECT_FALSE(f.registryString(kSettingsKey, kSecondPlaceValue));
  EXPECT_FALSE(f.trayChecked(item));
  // A good folder: kept for the user, the item checked and naming it.
  secondPlaceClicked(item);
  EXPECT_EQ(f.registryString(kSettingsKey, kSecondPlaceValue).value_or(""), place);
  EXPECT_TRUE(f.trayChecked(item));
  // The item was the last one added to the menu, which is why back() finds it here and below.
  EXPECT_EQ(f.menu.back().title, "Also keep backups in E:\\Velmo Books");
  // Again: the question, No first (nothing changes), then Yes.
  f.answers = {false, true};
  secondPlaceClicked(item);
  EXPECT_EQ(f.registryString(kSettingsKey, kSecondPlaceValue).value_or(""), place);
  secondPlaceClicked(item);
  ASSERT_EQ(f.questions.size(), 2u);
  EXPECT_EQ(
      f.questions[1].text,
      "Stop keeping backups in E:\\Velmo Books?\n\nThe copies already there stay as they are.");
  // Masking compares this one bit alone, so other style flags may change without breaking the
  // test. With No as the default, a hasty Enter keeps the place.
  EXPECT_EQ(f.questions[1].style & 0x100u, 0x100u) << "No is the default";
  EXPECT_FALSE(f.registryString(kSettingsKey, kSecondPlaceValue));
  EXPECT_FALSE(f.trayChecked(item));
  EXPECT_EQ(f.menu.back().title, "Also keep backups in\u2026");
  // Two dialogs for four clicks: one for the refused folder and one for the accepted one. The two
  // clicks made while a place was set asked the question instead.
  EXPECT_EQ(f.folderDialogs.size(), 2u);
  f.waitUntil([&] { return f.quiescent(); });
}

TEST(SecondPlace, APolicySetsThePlaceGreysTheItemAndAUserChoiceDoesNotOverrideIt) {
  // The policy has to work alike from the machine's and from the user's part of the registry, so
  // the whole sequence runs once for each, on a fresh install.
  for (const char* root : {"HKLM", "HKCU"}) {
    PlaceInstall in;
    FakePlatform& f = in.fake;
    f.expandedStrings[std::string(root) + "\\" + kBackupPolicyKey + "\\" + kSecondPlacePolicy] =
        "\\\\server\\backups\\ana";
    const SecondPlace set = secondPlaceSetting();
    EXPECT_EQ(set.folder, "\\\\server\\backups\\ana") << root;
    EXPECT_TRUE(set.policy);
    const int item = addSecondPlaceItem();
    EXPECT_TRUE(f.trayChecked(item));
    EXPECT_TRUE(f.menu.back().greyed);
    EXPECT_EQ(f.menu.back().title, "Also keep backups in \\\\server\\backups\\ana");
    // A Yes lies ready so that, if the click did ask its question, the user's setting would be
    // dropped and the checks below would fail.
    f.answers = {true};
    secondPlaceClicked(item);
    EXPECT_TRUE(f.folderDialogs.empty());
    EXPECT_TRUE(f.questions.empty());
    EXPECT_EQ(f.registryString(kSettingsKey, kSecondPlaceValue).value_or(""), place)
        << "the user's own choice stays, under the policy";
    // Cleared: the user's choice counts again, and the item is theirs.
    f.expandedStrings.clear();
    // The item does not follow a changed policy by itself in this test; opening the menu is what
    // reads the setting again and renews the title and the greying.
    secondPlaceItemOnMenuOpen(item);
    EXPECT_FALSE(f.menu.back().greyed);
    EXPECT_EQ(f.menu.back().title, "Also keep backups in E:\\Velmo Books");
  }
  PlaceInstall in;
  in.fake.expandedStrings[std::string("HKLM\\") + kBackupPolicyKey + "\\" + kSecondPlacePolicy] =
      "  ";
  EXPECT_FALSE(secondPlaceSetting().policy) << "an empty policy value sets nothing";
}

TEST(SecondCopy, ACopyCountsOnlyOnceEveryStepPassedAndNothingIsLeftOfOneThatFailed) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    SecondProblem problem;
  };
  // Builds an arrange step whose copy hook writes the given bytes to the target and reports the
  // given count and error, so what is on the drive and what is reported can disagree. The values
  // are captured by copy because the hook runs long after this call has returned; the fake is
  // captured by reference and outlives the hook's use.
  auto copyWith = [](std::string bytes, std::uint64_t copied, Error error, bool full = false) {
    return [=](FakePlatform& f) {
      f.onCopy = [&f, bytes, copied, error, full](const std::string& from, const std::string& to) {
        std::lock_guard l(f.mu);
        CopyResult r{error, f.files[from].size(), copied, true};
        r.noSpace = full;
        f.files[to] = bytes;
        return r;
      };
    };
  };
  const std::string good = "SQLite format 3 checked";
  // The rows go through the ways a copy can go wrong. The short copy reports no error but 6 of 23
  // bytes, so the count has to be checked too. "checkeD" has the right length and differs in its
  // last letter, so only comparing the content finds it.
  const std::vector<Case> cases = {
      {"all steps pass", [](FakePlatform&) {}, SecondProblem::none},
      {"the copy fails", copyWith("SQL", 3, "write E:\\...: The device is not ready."),
       SecondProblem::notWritable},
      {"the drive is full",
       copyWith("SQL", 3, "write: There is not enough space on the disk.", true),
       SecondProblem::noSpace},
      {"a short copy", copyWith("SQLite", 6, std::nullopt), SecondProblem::notWritable},
      {"read back differs", copyWith("SQLite format 3 checkeD", good.size(), std::nullopt),
       SecondProblem::differs},
      {"cannot be read back",
       [](FakePlatform& f) {
         // Reports all 23 bytes as copied but puts no file at the target, so the failure first
         // shows when the copy is read back.
         f.onCopy = [&f](const std::string& from, const std::string&) {
           std::lock_guard l(f.mu);
           return CopyResult{std::nullopt, f.files[from].size(), f.files[from].size(), true};
         };
       },
       SecondProblem::notRead},
      {"the rename fails",
       [](FakePlatform& f) {
         // By now the copy has been written and is right, but still has its temporary name. The
         // check for an empty folder below holds that this temporary file is removed as well.
         f.onRename = [](const std::string&, const std::string&) -> Error {
           return "rename: The media is write protected.";
         };
       },
       SecondProblem::notWritable},
      {"the folder is a link", [](FakePlatform& f) { f.links.insert(place); },
       SecondProblem::refused},
      {"the drive is away",
       [](FakePlatform& f) {
         // The folder, its root and the drive's entry go together, as when a drive is unplugged.
         f.dirs.erase(place);
         f.dirs.erase("E:\\");
         f.drives = {"C:\\"};
       },
       SecondProblem::absent},
  };
  for (const Case& c : cases) {
    PlaceInstall in;
    c.arrange(in.fake);
    const SecondResult r = copyToSecondPlace(backupFile, false);
    EXPECT_EQ(r.problem, c.problem) << c.name << ": " << r.detail;
    const std::vector<std::string> left = in.namesIn(place);
    if (c.problem == SecondProblem::none) {
      EXPECT_EQ(r.path, copyThere);
      EXPECT_EQ(left, std::vector<std::string>{"velmo-books-20261221-090507.db"}) << c.name;
      EXPECT_EQ(in.fake.files[copyThere], good);
      // The second argument of the copy was false, which the record notes as manual; the test for
      // automatic copies looks for the other word.
      EXPECT_NE(in.recordText().find("\tmanual\t"), std::string::npos);
    } else {
      EXPECT_EQ(r.path, "") << c.name;
      EXPECT_TRUE(left.empty()) << c.name << ": " << (left.empty() ? "" : left[0]);
      // A record is what later allows the retention to delete a file, so a copy that failed must
      // not leave one.
      EXPECT_EQ(in.recordText(), "") << c.name << ": nothing counted";
    }
  }
}

TEST(SecondCopy, TheBackupsNameIsKeptOrTheNextFreeOneOfItsSecond) {
  PlaceInstall in;
  // A file of the same name that is not this backup's copy must survive. The new copy takes the
  // suffix -2 instead of writing over it.
  in.fake.files[copyThere] = "someone else's";
  const SecondResult r = copyToSecondPlace(backupFile, false);
  EXPECT_EQ(r.path, std::string(place) + "\\velmo-books-20261221-090507-2.db");
  EXPECT_EQ(in.fake.files[copyThere], "someone else's");
}

TEST(SecondCopy, ARemovableDriveIsFoundAgainUnderAnotherLetterByItsMarker) {
  PlaceInstall in;
  FakePlatform& f = in.fake;
  // This first copy also puts the marker into the place, which the rest of the test depends on.
  ASSERT_EQ(copyToSecondPlace(backupFile, false).problem, SecondProblem::none);
  ASSERT_TRUE(f.files.count(marker));
  // Kept before the files of E: are erased, so that the same id can appear again on F:.
  const std::string text = f.files[marker];
  // Unplugged, and back as F:.
  for (auto it = f.files.begin(); it != f.files.end();) {
    // Erasing invalidates the iterator, so the loop goes on from the one that erase returns.
    it = it->first.rfind("E:\\", 0) == 0 ? f.files.erase(it) : std::next(it);
  }
  f.dirs.erase(place);
  f.dirs.erase("E:\\");
  f.drives = {"C:\\", "F:\\"};
  // F: is listed but has neither a root nor a marked folder yet, so the place is still away, and
  // the answer names the drive the user knows.
  EXPECT_EQ(locateSecondPlace(place).absent, "E:\\");
  f.dirs.insert("F:\\");
  f.dirs.insert("F:\\Velmo Books");
  f.files["F:\\Velmo Books\\" + std::string(kMarkerName)] = text;
  const PlaceNow now = locateSecondPlace(place);
  EXPECT_EQ(now.folder, "F:\\Velmo Books");
  EXPECT_TRUE(now.moved);
  const SecondResult r = copyToSecondPlace(backupFile, false);
  EXPECT_EQ(r.path, "F:\\Velmo Books\\velmo-books-20261221-090507.db");
  // Copying to the moved place also rewrites the setting, so the next look starts at the new
  // letter.
  EXPECT_EQ(f.registryString(kSettingsKey, kSecondPlaceValue).value_or(""), "F:\\Velmo Books");
  // Another drive at E: with a folder of that name but another marker is not the place.
  f.drives = {"C:\\", "E:\\"};
  f.dirs.insert("E:\\");
  f.dirs.insert(place);
  // The path is right but the id is not. Going by the path alone would write the backups to a
  // stranger's drive.
  f.files[marker] = markerText("someone-else");
  f.setRegistryString(kSettingsKey, kSecondPlaceValue, place);
  // The value holds the id and the folder with a tab between them. It is set by hand because the
  // copy to F: came after the one that marked E:, and this check needs the known id tied to E:
  // again.
  f.setRegistryString(kSettingsKey, kSecondMarkValue, *markerId(text) + "\t" + place);
  EXPECT_EQ(locateSecondPlace(place).absent, "E:\\");
  // A share not reachable yet is absent, not given up; a folder gone from a drive there is named.
  EXPECT_EQ(locateSecondPlace("\\\\server\\share\\ana").absent, "\\\\server\\share");
  EXPECT_EQ(locateSecondPlace("C:\\Gone").absent, "C:\\");
  f.dirs.insert("C:\\");
  // With the root of C: present, the drive itself is there, so the missing folder is named instead
  // of the drive.
  EXPECT_EQ(locateSecondPlace("C:\\Gone").absent, "C:\\Gone");
}

TEST(SecondCopy, TheRetentionThereDeletesOnlyTheLaunchersOwnRecordedCopies) {
  PlaceInstall in;
  FakePlatform& f = in.fake;
  const std::string automatic = std::string(place) + "\\Automatic";
  f.dirs.insert(automatic);
  const std::string mark = secondPlaceMark(place);
  // Two old copies of ours of one year (the older goes), one not recorded,
  // one of another place, one changed since it was copied, one not ours at all.
  auto ours = [&](const std::string& name, std::string bytes, bool record, std::string m) {
    f.files[automatic + "\\" + name] = bytes;
    f.writeTimes[automatic + "\\" + name] = 5;
    if (record) {
      f.appendFile(secondCopiesFile(), secondCopyRecordLine({m, name, true, bytes.size(), 5, 5}));
    }
  };
  ours("velmo-books-20250301-080000.db", "a", true, mark);
  ours("velmo-books-20250302-090000.db", "b", true, mark);
  ours("velmo-books-20250101-080000.db", "c", false, mark);
  ours("velmo-books-20250102-090000.db", "d", true, "another-place");
  ours("velmo-books-20250103-080000.db", "e", true, mark);
  // The record says 1 byte and the file now has 7, while the write time is still 5. The size alone
  // must be enough to keep it from being deleted.
  f.files[automatic + "\\velmo-books-20250103-080000.db"] = "changed";
  ours("velmo-books-20261221-090507.db", "f", true, mark);
  ours("notes.txt", "g", false, mark);
  // Of the seven files, three are recorded under this mark and unchanged: the two of March 2025
  // and the newest. The newest is named here as the copy just made, and of the other two the later
  // one stays for its year, so a single file goes.
  thinSecondAutomatic(automatic, mark, "velmo-books-20261221-090507.db");
  const std::vector<std::string> left = in.namesIn(automatic);
  EXPECT_EQ(left, (std::vector<std::string>{
                      "notes.txt", "velmo-books-20250101-080000.db",
                      "velmo-books-20250102-090000.db", "velmo-books-20250103-080000.db",
                      "velmo-books-20250302-090000.db", "velmo-books-20261221-090507.db"}));
  // Cannot be listed: nothing is deleted.
  ours("velmo-books-20250301-080000.db", "a", true, mark);
  f.unreadableFolders.insert(automatic);
  thinSecondAutomatic(automatic, mark, "velmo-books-20261221-090507.db");
  // Without this the count below would be 0, since an unreadable folder lists as empty.
  f.unreadableFolders.clear();
  EXPECT_EQ(in.namesIn(automatic).size(), 7u);
}

TEST(SecondCopy, AnAutomaticCopyGoesToTheAutomaticFolderThere) {
  PlaceInstall in;
  const SecondResult r = copyToSecondPlace(backupFile, true);
  EXPECT_EQ(r.path, std::string(place) + "\\Automatic\\velmo-books-20261221-090507.db");
  EXPECT_NE(in.recordText().find("\tautomatic\t"), std::string::npos);
  // A place where the folder cannot be made (a write-protected drive) refuses the copy.
  PlaceInstall locked;
  locked.fake.readOnlyDirs.insert(std::string(place) + "\\Automatic");
  const SecondResult refused = copyToSecondPlace(backupFile, true);
  EXPECT_EQ(refused.problem, SecondProblem::notWritable);
  EXPECT_EQ(refused.detail, "the folder E:\\Velmo Books\\Automatic could not be made");
}

TEST(SecondCopy, LeftoversOfTheLaunchersOwnTemporaryNamesGoOthersStay) {
  PlaceInstall in;
  // A half-written file of an earlier copy that was cut off. Its name has the full pattern of
  // tilde, backup name and .tmp; "~other.tmp" shares just the tilde and the ending, which is not
  // enough to delete it.
  in.fake.files[std::string(place) + "\\~velmo-books-20261220-010101.db.tmp"] = "half";
  in.fake.files[std::string(place) + "\\~other.tmp"] = "theirs";
  ASSERT_EQ(copyToSecondPlace(backupFile, false).problem, SecondProblem::none);
  EXPECT_EQ(in.namesIn(place),
            (std::vector<std::string>{"velmo-books-20261221-090507.db", "~other.tmp"}));
}

TEST(SecondLine, TheMenusSecondLineTellsTheNewestCopyAndWhatIsWrong) {
  const LocalTime now{2026, 12, 21, 9, 30, 0};
  struct Case {
    std::optional<LocalTime> newest;
    std::string absent;
    std::optional<std::string> failed;
    std::string line;
  };
  // A failure takes over the start of the line and moves the newest copy's age to the end, or
  // drops it when there is no copy. A missing drive only adds a remark. From the 18th at 09:12 to
  // the 21st at 09:30 is 3 days.
  const std::vector<Case> cases = {
      {LocalTime{2026, 12, 21, 9, 12, 0}, "", std::nullopt, "Second copy: today at 09:12"},
      {LocalTime{2026, 12, 18, 9, 12, 0}, "E:\\", std::nullopt,
       "Second copy: 3 days ago (E:\\ is not connected)"},
      {std::nullopt, "", std::nullopt, "Second copy: none yet"},
      {std::nullopt, "\\\\server\\share", std::nullopt,
       "Second copy: none yet (\\\\server\\share is not connected)"},
      {LocalTime{2026, 12, 18, 9, 12, 0}, "", "the drive is full",
       "Second copy failed: the drive is full (last one: 3 days ago)"},
      {std::nullopt, "", "the folder cannot be written",
       "Second copy failed: the folder cannot be written"},
  };
  for (const Case& c : cases) EXPECT_EQ(secondCopyLine(c.newest, c.absent, c.failed, now), c.line);
}

TEST(SecondLine, TheBalloonAboutOldCopiesComesOnceADayAfterSevenDays) {
  constexpr std::uint64_t day = 86'400ull * kFileTimePerSecond;
  // Far enough from zero that taking 8 days off this unsigned value cannot wrap.
  const std::uint64_t good = 1000 * day;
  struct Case {
    std::optional<std::uint64_t> copy, newestGood;
    std::int64_t told;
    bool due;
  };
  // The age is the newest good backup's time less the copy's, not the time since the copy, so a
  // place does not grow stale while no newer backup exists. Exactly 7 days is due and one tick
  // less is not. In the last row the copy is a day newer than the backup, where a plain unsigned
  // subtraction would wrap to a huge age.
  const std::vector<Case> cases = {
      {good - 7 * day, good, 0, true},          {good - 7 * day + 1, good, 0, false},
      {good - 8 * day, good, 20, false},  // told today
      {good - 8 * day, good, 19, true},         {std::nullopt, good, 0, false},
      {good - 8 * day, std::nullopt, 0, false}, {good + day, good, 0, false},
  };
  for (const Case& c : cases) EXPECT_EQ(staleBalloonDue(c.copy, c.newestGood, c.told, 20), c.due);
  EXPECT_EQ(staleBalloonText("E:\\Velmo Books", 8),
            "The last copy in E:\\Velmo Books is 8 days old. Connect the drive, and Velmo Books "
            "copies the newest backup there.");
}

}  // namespace
}  // namespace velmo::testing

namespace velmo::testing {
namespace {

// Adds the menu's information line, whose id the keeper is given so that it can write to it, and
// the means to wait for the background copies.
struct KeeperInstall : PlaceInstall {
  int line = -1;
  KeeperInstall() { line = fake.trayAddInfoItem("Second copy: not known yet"); }
  // Finds the line by its id, not by its position. A hidden line gives "(hidden)", which tells it
  // apart from one that has an empty title.
  std::string lineText() {
    std::lock_guard l(fake.mu);
    for (const auto& e : fake.menu) {
      if (e.id == line) return e.visible ? e.title : "(hidden)";
    }
    return "";
  }
  // On the real clock: the fake's sleeps take no time.
  bool copiesDone() {
    // Asks again and again with a wait of zero; a false result means that the copies did not
    // finish in the time the fake allows.
    return fake.waitUntil([] { return waitSecondCopies(0); });
  }
  std::size_t balloons() {
    std::lock_guard l(fake.mu);
    return fake.notices.size();
  }
};

TEST(SecondKeeper, EachGoodBackupIsCopiedAfterItAndTheLineAndBalloonsTellHowItWent) {
  struct Case {
    const char* name;
    std::function<void(FakePlatform&)> arrange;
    std::string line;
    std::size_t balloons;  // after two backups that fail alike: told once
    std::string balloon;   // its text's start
  };
  const std::vector<Case> cases = {
      {"copied", [](FakePlatform&) {}, "Second copy: today at 09:05", 0, ""},
      {"the drive is full",
       [](FakePlatform& f) {
         f.onCopy = [](const std::string&, const std::string& to) {
           // Reports 0 of 23 bytes with the full drive flagged, and leaves no file at the target.
           CopyResult r{"write " + to + ": There is not enough space on the disk.", 23, 0, false};
           r.noSpace = true;
           return r;
         };
       },
       "Second copy failed: the drive is full", 1,
       "The backup was saved, but no copy of it could be kept in E:\\Velmo Books: the drive is "
       "full. Free some space on E:, and Velmo Books copies the newest backup there."},
      {"the drive is away",
       [](FakePlatform& f) {
         f.dirs.erase(place);
         f.dirs.erase("E:\\");
         f.drives = {"C:\\"};
       },
       "Second copy: none yet (E:\\ is not connected)", 0, ""},
  };
  for (const Case& c : cases) {
    KeeperInstall in;
    c.arrange(in.fake);
    startSecondPlace(in.line);
    // Whatever the start itself sets going has to end first, so that the two backups below are
    // counted from a settled state.
    ASSERT_TRUE(in.copiesDone());
    in.fake.waitUntil([&] { return in.fake.quiescent(); });
    // The same backup is queued twice. On the full drive it fails both times for the same reason,
    // and the single expected balloon shows that a repeated failure is not told again. A drive
    // that is away raises none, just the remark in the line.
    for (int i = 0; i < 2; ++i) {
      queueSecondCopy(backupFile, false);
      ASSERT_TRUE(in.copiesDone());
      in.fake.waitUntil([&] { return in.fake.quiescent(); });
    }
    EXPECT_EQ(in.lineText(), c.line) << c.name;
    EXPECT_TRUE(in.boxes().empty()) << c.name;
    EXPECT_EQ(in.balloons(), c.balloons) << c.name;
    if (c.balloons > 0) {
      std::lock_guard l(in.fake.mu);
      EXPECT_EQ(in.fake.notices[0].text, c.balloon);
    }
  }
}

TEST(SecondKeeper, TheIconShowsTroubleWhileTheNewestCopyThereIsAWeekBehind) {
  KeeperInstall in;
  FakePlatform& f = in.fake;
  auto tooltip = [&f] {
    std::lock_guard l(f.mu);
    return f.tooltips.empty() ? std::string() : f.tooltips.back();
  };
  const std::string running = "Velmo Books - running at http://localhost:3001";
  showRunning(nullptr);
  // The trouble is judged against the newest good backup, so the backup has to be recorded as good
  // as well as copied.
  ASSERT_TRUE(recordGoodBackup(backupFile, 0, false));
  queueSecondCopy(backupFile, false);
  ASSERT_TRUE(in.copiesDone());
  checkSecondPlace();
  EXPECT_EQ(tooltip(), running);

  // Eight days on, a newer backup while the drive is away.
  f.systemNow += 8ull * 86'400 * 10'000'000;
  const std::string newer = std::string(backups) + "\\velmo-books-20261229-090507.db";
  f.files[newer] = "SQLite format 3 newer";
  f.writeTimes[newer] = f.systemNow;
  ASSERT_TRUE(recordGoodBackup(newer, 0, false));
  f.dirs.erase(place);
  f.dirs.erase("E:\\");
  f.drives = {"C:\\"};
  checkSecondPlace();
  ASSERT_TRUE(in.copiesDone());
  EXPECT_EQ(tooltip(), running + " - no new copy in the second backup place for a week");

  // The drive is back: the newest backup lands there and the trouble is gone.
  f.drives = {"C:\\", "E:\\"};
  f.dirs.insert("E:\\");
  f.dirs.insert(place);
  queueSecondCopy(newer, false);
  ASSERT_TRUE(in.copiesDone());
  // No checkSecondPlace call comes before this, so the finished copy itself must clear the trouble
  // from the tooltip.
  EXPECT_EQ(tooltip(), running);
}

TEST(SecondKeeper, ABackupOnItsWayThereIsNotCopiedTwice) {
  KeeperInstall in;
  FakePlatform& f = in.fake;
  // Atomic because the hook that counts may run on the copying thread while the test reads the
  // number.
  std::atomic<int> copies{0};
  f.onCopy = [&f, &copies](const std::string& from, const std::string& to) {
    // The hourly look asks for the same backup while its copy is under way.
    if (copies++ == 0) queueSecondCopy(from, false);
    // Taken after the call above, so that queueing does not run while this hook holds the fake's
    // mutex.
    std::lock_guard l(f.mu);
    f.files[to] = f.files[from];
    return CopyResult{std::nullopt, f.files[from].size(), f.files[from].size(), true};
  };
  queueSecondCopy(backupFile, false);
  ASSERT_TRUE(in.copiesDone());
  // The hook refers to the local counter, which is destroyed before the install, so the background
  // work has to be over before the test ends.
  f.waitUntil([&] { return f.quiescent(); });
  EXPECT_EQ(copies, 1);
  // The folder is checked besides the count, since a second copy would show up here under a name
  // ending in -2.
  EXPECT_EQ(in.namesIn(place), std::vector<std::string>{"velmo-books-20261221-090507.db"});
}

}  // namespace
}  // namespace velmo::testing
