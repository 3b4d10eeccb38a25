#pragma once
// The loopback port of this person. A port belongs to the whole computer:
// another person signed in to it, or another program, may hold 3001. Each
// person's launcher keeps a port of its own, recorded in its data folder, so
// that the program's address, the browser's storage for it and bookmarks stay
// the same from one start to the next.

#include <functional>
#include <optional>
#include <string>

namespace velmo {

struct PortChoice {
  int port = 0;
  bool record = false;  // write it down as this person's port
  bool moved = false;   // the person's address changes: say so once
};

// From the recorded port, if any (`hadAddress`: no record, but an install
// whose books were served at 3001 before), and whether a port is free now: the
// recorded one while free; else 3001 when free; else the first free one from
// 3002 to 3099. With none free, the recorded port (or 3001) stays, unrecorded,
// and the start refuses as before.
PortChoice choosePort(std::optional<int> recorded, bool hadAddress,
                      const std::function<bool(int)>& free);

// Nothing answers there, and a listening socket can take it on 127.0.0.1 and
// on [::1] (where the system has it).
bool portFree(int port);

// dataDir\port.txt.
std::string portRecordPath();
// The recorded port; nothing when there is no record or it is not understood.
std::optional<int> readPortRecord();
bool writePortRecord(int port);

// Sets the process-wide port (state.h).
void usePort(int port);
// The recorded port, or 3001 without a record: what every start uses first.
void useRecordedPort();
// A start that will be the primary's (no launcher of this person runs):
// keeps the recorded port while it is free or this install's server holds
// it, otherwise moves to another and records it. Before the named objects,
// which carry the port.
void settlePort();

// The balloon's text when this start moved the address; once.
std::optional<std::string> takePortMoveNotice();
std::string portMovedText(int from, int to);

}  // namespace velmo
