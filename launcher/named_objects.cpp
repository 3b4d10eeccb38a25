/*
 * Names the events and mutexes that launcher processes share, and passes each one the platform
 * returns through a single filter before a caller sees it. The filter closes a handle whose
 * integrity label is too low and sets two flags, which refusedForeign reads later to choose its
 * log line.
 */
#include "named_objects.h"

#include <cstdio>

#include "base/log.h"
#include "constants.h"
#include "state.h"

namespace velmo {

std::string objName(const std::string& kind) {
  std::string name = "Local\\";
  for (const char* c = appName; *c != '\0'; ++c) {
    if (*c != ' ' && *c != '\\') name += *c;
  }
  return name + "-" + kind + "-" + port;
}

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

bool labelBelow(const IntegrityLabel& label, std::optional<std::uint32_t> own) {
  if (!label.read || !own) return true;
  // Equal levels pass: an object without a label counts as 0x2000, which is below a launcher at
  // 0x3000 but not below one at 0x2000.
  return label.level.value_or(kIntegrityMedium) < *own;
}

namespace {

NamedObject usable(NamedObject object) {
  // An object this call has just created needs no label check, and one without a handle keeps the
  // flags the platform gave it.
  if (object.handle == 0 || !object.alreadyExists) return object;
  if (!labelBelow(object.label, sys().integrityLevel())) return object;
  sys().closeHandle(object.handle);
  // The handle is closed by now, so zeroing it keeps callers from using it or closing it again.
  object.handle = 0;
  object.foreign = object.belowLauncher = true;
  return object;
}

std::string levelName(std::optional<std::uint32_t> level) {
  if (!level) return "unknown";
  switch (*level) {
    case 0:
      return "untrusted";
    case kIntegrityLow:
      return "low";
    case kIntegrityMedium:
      return "medium";
    case kIntegrityHigh:
      return "high";
    case 0x4000:
      return "system";
    default: {
      // Sixteen characters hold the longest result, 0xffffffff and its NUL.
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%x", unsigned(*level));
      return hex;
    }
  }
}

}  // namespace

NamedObject makeEvent(const std::string& name) {
  return usable(sys().createEvent(name));
}

NamedObject makeMutex(const std::string& name) {
  return usable(sys().createMutex(name));
}

NamedObject findMutex(const std::string& name) {
  return usable(sys().openMutex(name));
}

bool refusedForeign(const NamedObject& object, const std::string& kind) {
  if (!object.foreign) return false;
  const std::string name = objName(kind);
  if (!object.belowLauncher) {
    logf("not started: %s was made by another account", name);
  } else if (!object.label.read) {
    logf("not started: the integrity label of %s could not be read", name);
  } else {
    logf("not started: %s was made at a lower integrity level (%s, the launcher's %s)", name,
         levelName(object.label.level.value_or(kIntegrityMedium)),
         levelName(sys().integrityLevel()));
  }
  msg(foreignObjectText(name), iconError);
  return true;
}

bool primaryRuns() {
  NamedObject running = findMutex(objName("running"));
  // Holding the handle would keep the mutex in existence after the primary ended; the number left
  // in the local copy still gives the answer.
  sys().closeHandle(running.handle);
  return running.handle != 0;
}

}  // namespace velmo
