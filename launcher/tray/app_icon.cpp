#include "tray/app_icon.h"

namespace velmo {

const std::vector<unsigned char>& appIcon() {
  static const std::vector<unsigned char> bytes = {
#include "tray/app_icon.inc"
  };
  return bytes;
}

}  // namespace velmo
