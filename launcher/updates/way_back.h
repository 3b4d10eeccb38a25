#pragma once
// The way back after an update. The setup keeps the program files that it
// replaces in <install>\previous, with a record of their version and names
// (previous\kept.txt, written last), until the new version's server has
// answered once; the books in data\ are never among them. While that set is
// there, a start whose server does not answer offers to go back: the kept
// files are swapped into place, the Apps and features entry names their
// version again, and the previous launcher starts once this one has ended.
// After the first good start the kept files are removed.

#include <string>

namespace velmo {

// From a failure box: when a whole kept set is there, asks with `opening`
// (the box's first part) whether to go back to its version, and goes back on
// Yes, and then asks the tray to quit. True when it asked; the caller then
// shows no box of its own.
bool offerWayBack(const std::string& opening);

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
