#include "tray/autostart.h"

#include <string>

#include "constants.h"
#include "platform/platform.h"

namespace velmo {

bool autoStartOn() {
  constexpr std::uint32_t regSz = 1, regExpandSz = 2;
  auto type = sys().registryValueType(runKey, appName);
  // The path is not compared: a value left by an older install still reads as on.
  return type && (*type == regSz || *type == regExpandSz);
}

void setAutoStart(bool on) {
  if (on) {
    sys().setRegistryString(runKey, appName, "\"" + sys().exePath() + "\" --background");
  } else {
    sys().deleteRegistryValue(runKey, appName);
  }
}

}  // namespace velmo
