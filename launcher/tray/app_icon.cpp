/*
 * Supplies the icon images compiled into the program and hands the one for a look to the tray.
 */
#include "tray/app_icon.h"

#include "platform/platform.h"

namespace velmo {

const std::vector<unsigned char>& appIcon() {
  static const std::vector<unsigned char> bytes = {
#include "tray/app_icon.inc"
  };
  return bytes;
}

const std::vector<unsigned char>& appIcon(IconLook look) {
  static const std::vector<unsigned char> starting = {
#include "tray/app_icon_starting.inc"
  };
  static const std::vector<unsigned char> trouble = {
#include "tray/app_icon_trouble.inc"
  };
  switch (look) {
    case IconLook::starting:
      return starting;
    case IconLook::trouble:
      return trouble;
    case IconLook::running:
      // Running, like a value outside the three, ends at the application icon below, so that image
      // is stored once.
      break;
  }
  return appIcon();
}

void showIconLook(IconLook look) {
  sys().traySetIcon(appIcon(look));
}

}  // namespace velmo
