/*
 * Reports a named object held by another account, and probes for a running primary launcher by
 * opening its mutex, never making one.
 */
#include "named_objects.h"

#include "constants.h"
#include "log.h"
#include "startup.h"

namespace velmo {

std::string foreignObjectText(const std::string& name) {
  return std::string(appName) +
         " did not start, for your safety.\n\nAnother account on this computer has made an "
         "object that " +
         appName + " uses to talk to itself (" + name +
         "). Through it, a program of that account could stop " + appName +
         " or keep it from starting.\n\nSign out of Windows and in again, or restart the "
         "computer, and then try again. If it keeps happening, ask your administrator to check "
         "the programs that run on this computer. Your books are not affected.";
}

bool refusedForeign(const NamedObject& object, const std::string& kind) {
  if (!object.foreign) return false;
  const std::string name = objName(kind);
  logf("not started: %s was made by another account", name);
  msg(foreignObjectText(name), iconError);
  return true;
}

// A foreign mutex comes back with handle 0 and so counts as no primary. The handle is closed at
// once because an open one would keep the mutex in existence after the primary ends.
bool primaryRuns() {
  NamedObject running = sys().openMutex(objName("running"));
  sys().closeHandle(running.handle);
  return running.handle != 0;
}

}  // namespace velmo
