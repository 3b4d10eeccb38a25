#pragma once

#include <vector>

#include "server/tooltip.h"

namespace velmo {

// The application icon as one ICO file (the images of the executable's icon group).
const std::vector<unsigned char>& appIcon();

// The icon of a look as one ICO file: the running look is the application
// icon; the others hold the sizes the notification area uses.
const std::vector<unsigned char>& appIcon(IconLook look);

// Shows the look's image on the tray icon.
void showIconLook(IconLook look);

}  // namespace velmo
