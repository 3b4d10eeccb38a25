#pragma once
// The checked copy of a good backup in the second place: copied under a
// temporary name, flushed to the device and closed, read back and compared by
// SHA-256 with the backup, and only then renamed to the backup's own name (or
// a free one by the same rule). A copy that fails any step is removed. The
// record of the copies made there (second-copies.txt in the data folder) is
// what lets the launcher delete only files it copied itself.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

struct SecondCopyEntry {
  std::string mark;  // the place's marker id
  std::string name;  // the file's name in the place (or in its Automatic folder)
  bool automatic = false;
  std::uint64_t size = 0, lastWrite = 0;  // of the copy, as it was made
  std::uint64_t backupMade = 0;           // the last write of the backup it copies
};

std::string secondCopiesFile();
std::string secondCopyRecordLine(const SecondCopyEntry& entry);
std::vector<SecondCopyEntry> parseSecondCopies(std::string_view text);
std::vector<SecondCopyEntry> loadSecondCopies();
// The newest copy recorded for the place set as `place`, by its backup's time.
std::optional<SecondCopyEntry> newestSecondCopy(const std::string& place);

enum class SecondProblem {
  none,
  notSet,       // no second place is set
  absent,       // not connected, or not reachable yet
  refused,      // a folder that cannot be the place (a link, inside the books' folder...)
  noSpace,      // the drive is full
  notWritable,  // the place refuses the copy (read-only, denied)
  notRead,      // the copy could not be read back
  differs,      // the copy read back is not the backup
  cancelled,    // the launcher began to end
};

struct SecondResult {
  SecondProblem problem = SecondProblem::none;
  std::string path;    // the copy, when one was made
  std::string place;   // the place as set
  std::string folder;  // where it was to go
  std::string absent;  // what is not connected, when absent
  std::string detail;  // the system's words, for the log and the report
};

// The temporary name of a copy under way: a name sync clients leave alone.
std::string secondTemporaryName(const std::string& name);

// Copies the good backup `backup` into the second place (its Automatic folder
// for an automatic one), thins that folder after an automatic copy, and
// records the copy. Nothing is left of a copy that failed.
SecondResult copyToSecondPlace(const std::string& backup, bool automatic);

// Deletes, of the copies in `folder` (the place's Automatic folder) that the
// record holds as ours and that are as they were made, what the retention rule
// does not keep; `made` is the name just copied there.
void thinSecondAutomatic(const std::string& folder, const std::string& mark,
                         const std::string& made);

// In a few words, for the menu's line and the balloon: "the drive is full".
std::string secondShortReason(SecondProblem problem);

}  // namespace velmo
