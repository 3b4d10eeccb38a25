#pragma once
// The launcher's start: folders, mode argument, named objects, and the choice
// between a one-shot mode, handing over to the running launcher, or becoming it.

#include <string>

namespace velmo {

// Hands the lower rooms what they call in higher ones: the ways out that a
// failure box offers (the damaged books' question, going back to the version
// before an update), what follows a server's answer, what shows the program
// after a restore, and what the menu's problem report does. Once per process;
// runLauncher does it first, and so do the tests.
void connectRooms();

// The whole life of the process; the caller exits with code 0 afterwards.
void runLauncher();

}  // namespace velmo
