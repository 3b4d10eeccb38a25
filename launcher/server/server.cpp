#include "server/server.h"

#include <cstdio>

#include "base/command_line.h"
#include "base/environment.h"
#include "base/log.h"
#include "base/paths.h"
#include "constants.h"
#include "server/error_tail.h"
#include "server/failure_boxes.h"
#include "server/quitting.h"
#include "server/start_checks.h"
#include "server/tooltip.h"
#include "state.h"

namespace velmo {

void makeJob() {
  HandleResult job = sys().createJob();
  if (job.error) {
    logf("job: %v", job.error);
    return;
  }
  if (Error e = sys().setKillOnClose(job.handle)) logf("job info: %v", e);
  jobHandle = job.handle;
}

bool portOpen() {
  return sys().tcpConnect("127.0.0.1", portNumber, 400);
}

Error exitError(const ExitResult& result) {
  if (result.waitError) return result.waitError;
  if (result.code == 0) return std::nullopt;
  if (result.code <= 0xFFFF) return "exit status " + std::to_string(result.code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", unsigned(result.code));
  return std::string("exit status ") + hex;
}

namespace {

// Set once at start-up, before any task; only read afterwards.
void (*unexpectedEnd)(const std::shared_ptr<ServerProcess>&, const Error&) = nullptr;

// The waiter, once the process has ended. Asking for the exit code waits no
// longer then; should the wait have failed, it fails again with the reason.
void serverEnded(std::shared_ptr<ServerProcess> server) {
  Error ended = exitError(sys().waitProcess(server->process));
  const std::int64_t endedMs = sys().steadyMs();
  bool report;
  {
    std::lock_guard lock(serverMu);
    if (serverCmd == server) serverCmd.reset();
    server->ended = true;
    server->endedMs = endedMs;
    const bool meant = stopping || exiting() || server->stopMeant;
    lastEndQuick = !meant && endedMs - server->startedMs < kQuickEndMs;
    // Before it answered, its end is a failed start, which the readiness wait
    // that watches it tells of: one box for one failure.
    report = server->answered && !stopping && !exiting() && !server->stopMeant;
    // Under the lock that orders the server's events.
    if (report) showStopped();
  }
  logf("server ended: %v", ended);
  if (!report) return;
  if (unexpectedEnd) {
    unexpectedEnd(server, ended);
  } else {
    reportUnexpectedExit(server);
  }
}

}  // namespace

void whenServerEndsUnexpectedly(void (*then)(const std::shared_ptr<ServerProcess>&, const Error&)) {
  unexpectedEnd = then;
}

Error startServer(StartedServer* started) {
  StartedServer ignored;
  StartedServer& out = started != nullptr ? *started : ignored;
  out = {};
  std::lock_guard lock(serverMu);
  // Once the launcher is ending, a server started now would only be killed.
  if (exiting()) return std::string(appName) + " is stopping";
  if (restoring) return std::string("the books are being restored. Please try again in a moment");
  if (booksAway) {
    return "the books were not all put back after a restore that failed. Please write to " +
           std::string(supportAddress);
  }
  if (serverCmd) {
    out.server = serverCmd;
    return std::nullopt;
  }
  if (portOpen()) return std::nullopt;
  if (!sys().statFile(nodeExe).ok) {
    return "the program engine is missing (" + nodeExe + "). Please run the setup again";
  }
  if (Error obstacle = startObstacle()) return obstacle;
  auto server = std::make_shared<ServerProcess>();
  server->out = sys().createOutputFile(joinPath({dataDir, "server.log"}));
  keepPreviousErrors();
  server->err = sys().createOutputFile(errorFilePath());
  server->errorsFresh = server->err != 0;

  ProcessSpec request;
  request.program = nodeExe;
  request.commandLine = buildCommandLine(nodeExe, {joinPath({appDir, "run.js"})});
  request.workDir = appDir;
  request.environment =
      serverEnvironment(sys().environmentBlock(), dataDir, sys().getEnv("SYSTEMROOT"));
  request.hidden = true;
  request.stdOut = server->out;
  request.stdErr = server->err;
  request.job = jobHandle;
  Started process = sys().startProcess(request);
  // The server writes through handles of its own: the launcher keeps none.
  sys().closeHandle(server->out);
  sys().closeHandle(server->err);
  server->out = server->err = 0;
  if (process.error) {
    out.engineFailed = true;
    return process.error;
  }
  server->process = process.process;
  server->pid = process.pid;
  server->startedMs = sys().steadyMs();
  server->afterQuickEnd = lastEndQuick;
  // Where the job could not take the process as it was created, it joins now.
  if (jobHandle != 0 && !process.inJob) sys().assignToJob(jobHandle, process.pid);
  serverCmd = server;
  out.server = server;
  logf("server started pid %d", process.pid);
  sys().whenSignalled({server->process}, [server](int) { serverEnded(server); });
  return std::nullopt;
}

bool stopServer() {
  std::shared_ptr<ServerProcess> server;
  {
    std::lock_guard lock(serverMu);
    stopping = true;
    server = serverCmd;
  }
  if (jobHandle != 0) sys().terminateJob(jobHandle);
  if (server) sys().terminateProcess(server->process, 1);
  return server != nullptr;
}

}  // namespace velmo
