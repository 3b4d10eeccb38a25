/*
 * Holds a borrowed pointer; setPlatform must come before sys.
 */
#include "platform/platform.h"

namespace velmo {

namespace {
Platform* current = nullptr;
}

Platform& sys() {
  return *current;
}
void setPlatform(Platform& platform) {
  current = &platform;
}

}  // namespace velmo
