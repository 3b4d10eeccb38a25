/*
 * Runs the server as a child process. startServer puts it in serverCmd and registers a wait on its
 * process handle; when that wait ends, serverEnded logs the exit, clears the slot and reports an
 * end nobody meant. stopServer marks the stop and terminates, leaving the clearing to the waiter.
 * makeJob has to come first, or the server starts outside a job.
 */
#include "server.h"

#include <cstdio>

#include "command_line.h"
#include "constants.h"
#include "environment.h"
#include "log.h"
#include "paths.h"
#include "state.h"
#include "stopping.h"

namespace velmo {

std::mutex serverMu;
std::shared_ptr<ServerProcess> serverCmd;
bool stopping = false;
bool restoring = false;

ServerProcess::~ServerProcess() {
  sys().closeHandle(process);
}

void makeJob() {
  HandleResult job = sys().createJob();
  if (job.error) {
    logf("job: %v", job.error);
    return;
  }
  // A failure here is only logged: the job is kept, since stopServer can still end the server
  // through it.
  if (Error e = sys().setKillOnClose(job.handle)) logf("job info: %v", e);
  jobHandle = job.handle;
}

bool portOpen() {
  return sys().tcpConnect("127.0.0.1", portNumber, 400);
}

Error exitError(const ExitResult& result) {
  if (result.waitError) return result.waitError;
  if (result.code == 0) return std::nullopt;
  // Codes up to 0xFFFF read as decimal, larger ones as hex: 1 gives "exit status 1", 0xC0000005
  // gives "exit status 0xc0000005".
  if (result.code <= 0xFFFF) return "exit status " + std::to_string(result.code);
  char hex[16];
  std::snprintf(hex, sizeof hex, "0x%x", unsigned(result.code));
  return std::string("exit status ") + hex;
}

namespace {

// The waiter, once the process has ended. Asking for the exit code waits no
// longer then; should the wait have failed, it fails again with the reason.
void serverEnded(std::shared_ptr<ServerProcess> server) {
  Error ended = exitError(sys().waitProcess(server->process));
  sys().closeHandle(server->out);
  sys().closeHandle(server->err);
  bool expected;
  {
    std::lock_guard lock(serverMu);
    if (serverCmd == server) serverCmd.reset();
    expected = stopping || server->stopMeant;
  }
  logf("server ended: %v", ended);
  // Called after serverMu is released: the report can put up a box, and startServer would be
  // blocked while it stayed open.
  if (!expected) reportUnexpectedExit();
}

}  // namespace

Error startServer() {
  // Held to the end, so two callers cannot both find the slot empty and start two servers.
  std::lock_guard lock(serverMu);
  if (restoring) return std::string("the books are being restored. Please try again in a moment");
  if (serverCmd || portOpen()) return std::nullopt;
  if (!sys().statFile(nodeExe).ok) {
    return "the program engine is missing (" + nodeExe + "). Please run the setup again";
  }
  auto server = std::make_shared<ServerProcess>();
  server->out = sys().createOutputFile(joinPath({dataDir, "server.log"}));
  server->err = sys().createOutputFile(joinPath({dataDir, "server-errors.log"}));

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
  Started started = sys().startProcess(request);
  if (started.error) {
    sys().closeHandle(server->out);
    sys().closeHandle(server->err);
    server->out = server->err = 0;
    return started.error;
  }
  server->process = started.process;
  server->pid = started.pid;
  // Where the job could not take the process as it was created, it joins now.
  if (jobHandle != 0 && !started.inJob) sys().assignToJob(jobHandle, started.pid);
  // Filled before the wait is registered, so the waiter of a server that dies at once still finds
  // it here to clear.
  serverCmd = server;
  logf("server started pid %d", started.pid);
  sys().whenSignalled({server->process}, [server](int) { serverEnded(server); });
  return std::nullopt;
}

bool stopServer() {
  std::shared_ptr<ServerProcess> server;
  {
    std::lock_guard lock(serverMu);
    stopping = true;
    // This copy keeps the process handle open once the lock is released, even if serverEnded
    // clears the slot meanwhile.
    server = serverCmd;
  }
  if (jobHandle != 0) sys().terminateJob(jobHandle);
  if (server) sys().terminateProcess(server->process, 1);
  return server != nullptr;
}

}  // namespace velmo
