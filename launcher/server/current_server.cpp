/*
 * Holds the shared record of the current server and the flags around it; currentServer copies the
 * pointer under serverMu, so the record lives on while a caller holds it.
 */
#include "server/current_server.h"

#include "constants.h"
#include "state.h"

namespace velmo {

std::mutex serverMu;
std::shared_ptr<ServerProcess> serverCmd;
bool stopping = false;
bool restoring = false;
bool booksAway = false;
bool lastEndQuick = false;

ServerProcess::~ServerProcess() {
  sys().closeHandle(process);
}

std::string url() {
  return std::string("http://localhost:") + port;
}

std::shared_ptr<ServerProcess> currentServer() {
  std::lock_guard lock(serverMu);
  return serverCmd;
}

}  // namespace velmo
