#include "server/start_checks.h"

#include "base/box_text.h"
#include "base/log.h"
#include "base/paths.h"
#include "constants.h"
#include "state.h"

namespace velmo {

namespace {

std::string openItem() {
  return std::string("\"Open ") + appName + "\" in " + trayMenu();
}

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

// "A", "A and B", "A, B and C": each name as a box can show it.
std::string nameList(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += i + 1 == names.size() ? " and " : ", ";
    out += boxLine(names[i]);
  }
  return out;
}

}  // namespace

std::string booksHeldText(const std::vector<std::string>& holders) {
  if (holders.empty()) {
    return "Another program has your books open (" + booksPath() +
           "). Close that program, and then use " + openItem() + ".";
  }
  return "Another program has your books open (" + booksPath() + "): " + nameList(holders) +
         ". Close " + (holders.size() == 1 ? "it" : "them") + ", and then use " + openItem() + ".";
}

Error startObstacle() {
  const OpenCheck engine = sys().tryOpen(nodeExe, OpenAs::program);
  if (engine.outcome == OpenOutcome::denied) {
    logf("the program engine cannot be opened: %v", engine.error);
    return "The program engine " + nodeExe +
           " cannot be run: Windows denied access to it. A security program may have "
           "blocked it. Allow it there, or run the setup again.";
  }
  if (!dataFolderWritable()) {
    return "The data folder " + dataDir +
           " cannot be written: no file can be made in it. Make sure that the folder is not "
           "read-only and that you may change it, and then use " +
           openItem() + ".";
  }
  const OpenCheck books = sys().tryOpen(booksPath(), OpenAs::sharedReadWrite);
  if (books.outcome == OpenOutcome::inUse) {
    // Only now, and only here: the Restart Manager is slow and rarely needed.
    const std::vector<std::string> holders = sys().programsHolding(booksPath());
    logf("the books are held open by another program (%s): %v",
         holders.empty() ? std::string("Windows does not say which") : nameList(holders),
         books.error);
    return booksHeldText(holders);
  }
  // Anything else the server meets itself, and says so in its own words.
  return std::nullopt;
}

}  // namespace velmo
