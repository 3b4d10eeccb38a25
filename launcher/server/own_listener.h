#pragma once
// Whether what answers on the port is this install's own server. Port 3001
// belongs to the whole computer, not to one user: on a computer that two
// people use, the other person's server, or any other program, may hold it,
// and would get the program window and everything typed into it.

#include <cstdint>
#include <optional>
#include <string>

#include "platform/platform.h"

namespace velmo {

struct ListenerFacts {
  std::uint32_t serverPid = 0;         // the server this launcher runs; 0 when none
  std::optional<ListenerOwner> owner;  // the listener's process, where the system names it
};

// A listener whose process the system names is ours when it runs as this
// user and is the server this launcher runs, or this install's
// runtime\node.exe (`engine`); one it cannot name (Wine never can) only while
// this launcher runs a server.
bool ourListener(const ListenerFacts& facts, const std::string& engine);

// The listener on 127.0.0.1 at the port: true when ours; otherwise logs it,
// shows why nothing was started or opened, and gives false.
bool listenerIsOurs();

// The log line and the box for another program's listener at `where`
// ("127.0.0.1:3001", "[::1]:3001").
void refuseListener(const std::string& where, const std::optional<ListenerOwner>& owner);
std::string otherListenerText(const std::string& program);  // "" when unknown

}  // namespace velmo
