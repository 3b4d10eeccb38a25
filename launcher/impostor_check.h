#pragma once
// The program's address is http://localhost:3001, and Windows and browsers try
// [::1] first for that name. The server listens on 127.0.0.1 only, so whatever
// answers on [::1] at the port is another program, possibly another user's: it
// would receive the program window and everything typed into it.

namespace velmo {

// True when nothing answers on [::1] at the port. Otherwise shows why nothing
// was opened, logs it, and gives false. Called right before each open of the address.
bool safeToOpen();

}  // namespace velmo
