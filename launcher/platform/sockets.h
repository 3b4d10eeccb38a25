#pragma once
// Sockets: the probe of a port, who listens on it, and the relay of [::1] to
// 127.0.0.1.

#include <string>

#include "platform/values.h"

namespace velmo {

// Whose process it is.
enum class Account {
  unknown,    // the system does not say
  thisUser,   // its token's user is the launcher's own
  otherUser,  // another user's, or a process that cannot even be opened
};

// The process whose socket listens on an address and port.
struct ListenerOwner {
  std::uint32_t pid = 0;
  std::string program;  // its full path; empty when the system would not say
  Account account = Account::unknown;
};

// Whether a listening socket could take an address and port now (it is
// closed again at once).
enum class BindOutcome {
  free,           // it could
  inUse,          // another socket holds it, or the system reserved the port
  noSuchAddress,  // the system has no such address (no IPv6 loopback, say)
  failed,
};

enum class RelayOutcome {
  listening,      // from now on until the process ends
  addressInUse,   // another socket holds the address or the port there
  noSuchAddress,  // the system has no such address (no IPv6 loopback, say)
  failed,
};

struct RelayResult {
  RelayOutcome outcome = RelayOutcome::failed;
  Error error;  // the system's text when failed
};

// How much the relay carries at once, and when it ends a connection that has
// stalled (with a reset, as a failure would: never as if it had ended well).
struct RelayLimits {
  int connections = 256;      // open at once; one more is reset as it comes
  int idleMs = 120'000;       // nothing moved either way
  int halfClosedMs = 30'000;  // one side has ended its sending, and nothing moved since
  int connectMs = 5'000;      // the target has not taken the connection yet
};

}  // namespace velmo
