/*
 * Words and shows the boxes for a server that could not start or that ended unexpectedly. Each of
 * the three tell and report functions builds an opening, passes it with its kind and icon to
 * tookWayOut, and shows its own box only when no way out takes it. offerWaysOut has to come before
 * them, because with an empty list the plain box is what appears.
 */
#include "server/failure_boxes.h"

#include <vector>

#include "base/box_text.h"
#include "base/log.h"
#include "constants.h"
#include "server/error_tail.h"

namespace velmo {

namespace {

std::vector<WayOut> waysOut;  // set once at start-up, before any task; only read afterwards

bool tookWayOut(const Trouble& trouble) {
  for (WayOut way : waysOut) {
    if (way(trouble)) return true;
  }
  return false;
}

// The system's text of a failed process start, as a sentence.
std::string sentence(std::string text) {
  // An empty text stays empty rather than becoming a lone full stop.
  if (!text.empty() && text.back() != '.') text += '.';
  return text;
}

}  // namespace

void offerWaysOut(std::initializer_list<WayOut> ways) {
  waysOut = ways;
}

std::string problemReportStep() {
  return "use \"Save a problem report\" in " + trayMenu() + " and send the file it makes to " +
         supportAddress + ".";
}

std::string setupAdvice() {
  return "Please run the latest setup again. Your books are not affected. If it still does not "
         "start, " +
         problemReportStep();
}

void tellNotStarted(const std::string& error, bool engineFailed) {
  const std::string opening =
      std::string(appName) + " could not start:\n\n" + (engineFailed ? sentence(error) : error);
  if (tookWayOut({Trouble::Kind::notStarted, opening, iconError})) return;
  // The setup advice follows only when the engine would not run; any other error text ends the box
  // as it came.
  msg(engineFailed ? opening + "\n\n" + setupAdvice() : opening, iconError);
}

void tellCouldNotStart(const std::string& tail) {
  const std::string opening = std::string(appName) + " could not start.\n\n" + tail;
  if (tookWayOut({Trouble::Kind::startFailed, opening, iconError})) return;
  msg(opening + "\n\n" + setupAdvice(), iconError);
}

void reportUnexpectedExit(const std::shared_ptr<ServerProcess>& server) {
  // The server's last lines go into the opening, so a way out gets them as well as the plain box.
  const std::string opening =
      std::string(appName) + " stopped unexpectedly.\n\n" + serverTail(server);
  if (tookWayOut({Trouble::Kind::endedUnexpectedly, opening, iconWarning})) return;
  msg(opening + "\n\nUse \"Open " + appName + "\" in " + trayMenu() +
          " to start it again. Your books are not affected. If it keeps happening, use \"Save a "
          "problem report\" in the same menu and send the file it makes to " +
          supportAddress + ".",
      iconWarning);
}

}  // namespace velmo
