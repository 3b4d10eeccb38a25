#include "tray/tray_notices.h"

#include "books/balloons.h"
#include "constants.h"

namespace velmo {

void tellRestartInBalloon(const std::string& text) {
  Balloon b;
  b.title = appName;
  b.text = text;
  queueBalloon(std::move(b));
}

}  // namespace velmo
