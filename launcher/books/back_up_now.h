#pragma once
// A backup the user asked for ("Back up now", "--backup"), shown in File
// Explorer and told in a box.

#include <string>

namespace velmo {

// The box for books that fail the check, naming the newest good backup.
std::string damagedBooksText();

// Makes one backup and tells the user in a message box how it went: "Back up
// now" in the primary launcher.
void backup();
// The same for "--backup", in a process of its own beside any primary one: it
// neither restores damaged books itself nor writes the record of attempts.
void backupFromCommandLine();

}  // namespace velmo
