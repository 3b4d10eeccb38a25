#pragma once
// [::1] at the port, held by the primary launcher for its whole life and
// relayed to the server on 127.0.0.1. Windows and browsers try [::1] first
// for localhost, and the server listens on 127.0.0.1 only: whatever took
// [::1]:3001 would get the program window and everything typed into it, even
// after the window opened. While the launcher listens there, nothing else
// can, and every answer on [::1] is the server's: a connection is relayed
// only while this launcher's own server runs and has answered, and never to
// a listener that Windows names as another process.

#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/platform.h"

namespace velmo {

struct RelayFacts {
  std::uint32_t serverPid = 0;         // the server this launcher runs; 0 when none
  bool answered = false;               // it has answered, and is neither ending nor being stopped
  std::optional<ListenerOwner> owner;  // of 127.0.0.1 at the port, where the system names it
};

// Whether [::1] is held by this install's launcher (`launcher`) running as
// this user: the same person, signed in a second time, whose launcher relays
// to the server that both sessions then share. Only where the system names
// the holder.
bool heldByThisLauncherElsewhere(const std::optional<ListenerOwner>& holder,
                                 const std::string& launcher);

// Whether a connection to [::1] goes on to 127.0.0.1 (otherwise it is reset).
bool relayServes(const RelayFacts& facts);
// The same, from what this launcher knows now: asked for each connection.
// Who listens is asked of the system at most once a second for one server.
bool relayAdmits();

// Takes the address when it is not held yet: true when it is held, or when
// the system has no IPv6 loopback. Otherwise logs, shows why nothing was
// started or opened, and gives false; the next call tries again.
bool loopbackRelayed();

// Guards loopbackHeld, which turns true once and stays so.
extern std::mutex relayMu;
extern bool loopbackHeld;

}  // namespace velmo
