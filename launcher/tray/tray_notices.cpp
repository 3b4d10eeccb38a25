#include "tray/tray_notices.h"

#include "base/log.h"
#include "books/balloons.h"
#include "constants.h"
#include "state.h"

namespace velmo {

void tellRestartInBalloon(const std::string& text) {
  Balloon b;
  b.title = appName;
  b.text = text;
  queueBalloon(std::move(b));
}

void tellWhereItRuns() {
  // Windows 11 puts a new icon out of sight: a person is told once where it is.
  if (sys().registryString(kNoticesKey, kToldWhereValue) == appDir) return;
  Balloon b;
  b.title = appName;
  b.text = kWhereText;
  b.shown = [] {
    sys().setRegistryString(kNoticesKey, kToldWhereValue, appDir);
    logf("told where %s runs (a balloon)", appName);
  };
  queueBalloon(std::move(b));
}

}  // namespace velmo
