/*
 * Makes one connection attempt to [::1] and judges by its outcome alone: a failed attempt gives
 * true silently, a successful one gives false.
 */
#include "impostor_check.h"

#include <string>

#include "constants.h"
#include "log.h"
#include "platform/platform.h"

namespace velmo {

bool safeToOpen() {
  if (!sys().tcpConnect("::1", portNumber, 400)) return true;
  // Logged first, because msg returns only once the user closes the box.
  logf("program window not opened: another program listens on [::1]:%s", port);
  msg(std::string(appName) +
          " did not open the program window, for your safety.\n\nAnother program is using port " +
          port +
          " on this computer. It could see everything the window shows and everything you type "
          "into it.\n\nClose that program, or ask your administrator to, and then try again. "
          "Your books are not affected.",
      iconError);
  return false;
}

}  // namespace velmo
