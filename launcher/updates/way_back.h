#pragma once
// The way back after an update. The setup keeps the program files that it
// replaces in <install>\previous, with a record of their version and names
// (previous\kept.txt, written last), until the new version's server has
// answered once; the books in data\ are never among them. While that set is
// there, a start whose server does not answer offers to go back: the kept
// files are swapped into place, the Apps and features entry names their
// version again, and the previous launcher starts once this one has ended.
// After the first good start the kept files are removed.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace velmo {

struct KeptSet {
  std::string version;             // of the kept files, as the setup found it installed
  std::vector<std::string> files;  // relative to the install folder, as the record lists them
};

std::string keptFolder();  // appDir\previous
std::string keptRecord();  // appDir\previous\kept.txt

// The record's lines "version=10.86" and "file=<name>", one a line; other
// keys are ignored. Only the program's own files count, the launcher among
// them: the set, or nothing with the reason in `why`.
std::optional<KeptSet> parseKeptRecord(std::string_view text, std::string& why);

// The kept set when one is there and whole (every file it lists is there);
// nothing otherwise, with the reason in `why` ("" when there is no set at all).
std::optional<KeptSet> readKeptSet(std::string& why);

// From the could-not-start box: when a whole kept set is there, asks with
// `opening` (the box's first part) whether to go back to its version, and
// goes back on Yes, and then asks the tray to quit. True when it asked; the
// caller then shows no box of its own.
bool offerWayBack(const std::string& opening);

// Puts the kept files in place of the running version's, with every step
// undone when one fails: an error value saying what failed, and which files
// could not be put back, if any.
Error goBack(const KeptSet& kept);

// A server of ours answered: once per process, removes what is in the kept
// folder (a kept set, or what a way back left there), in a task of its own,
// and the downloaded setups that this version no longer needs.
void serverAnswered();

// After the tray loop and the exit handler, with the "running" mutex closed:
// starts the previous launcher when this one went back to it.
void startWentBackLauncher(bool background);

// Process-wide, reset by tests: whether the kept folder was looked at after an
// answer, and whether this launcher went back.
void forgetWayBack();

}  // namespace velmo
