#include "start_checks.h"

#include "backup.h"
#include "constants.h"
#include "log.h"
#include "paths.h"
#include "state.h"

namespace velmo {

namespace {

const std::string openItem = std::string("\"Open ") + appName + "\" in the tray menu";

// A file made and removed again: the test of a folder that the server must
// write in (its books, their journal, its output files).
bool dataFolderWritable() {
  const std::string probe = joinPath({dataDir, "write-check.tmp"});
  NewName made = sys().createNewFile(probe);
  if (made.taken) {
    // Left by a launcher that ended between the two steps.
    sys().removeFile(probe);
    made = sys().createNewFile(probe);
  }
  if (made.error && !made.taken) {
    logf("the data folder cannot be written: %v", made.error);
    return false;
  }
  sys().removeFile(probe);
  return true;
}

}  // namespace

Error startObstacle() {
  const OpenCheck engine = sys().tryOpen(nodeExe, OpenAs::program);
  if (engine.outcome == OpenOutcome::denied) {
    logf("the program engine cannot be opened: %v", engine.error);
    return "the program engine " + nodeExe +
           " cannot be run: Windows denied access to it. A security program may have "
           "blocked it: allow it there, or run the setup again";
  }
  if (!dataFolderWritable()) {
    return "the data folder " + dataDir +
           " cannot be written: no file can be made in it. Make sure that the folder is not "
           "read-only and that you may change it, and then use " +
           openItem;
  }
  const OpenCheck books = sys().tryOpen(booksPath(), OpenAs::sharedReadWrite);
  if (books.outcome == OpenOutcome::inUse) {
    logf("the books are held open by another program: %v", books.error);
    return "another program has your books open (" + booksPath() +
           "). Close that program, and then use " + openItem;
  }
  // Anything else the server meets itself, and says so in its own words.
  return std::nullopt;
}

}  // namespace velmo
