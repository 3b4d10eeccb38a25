/*
 * Starts explorer.exe with the given file selected and lets go of the process at once.
 */
#include "base/explorer.h"

#include "base/command_line.h"
#include "base/program_search.h"
#include "platform/platform.h"

namespace velmo {

void selectInExplorer(const std::string& destination) {
  std::string explorer = findOnPath("explorer.exe");
  if (explorer.empty()) return;
  ProcessSpec request;
  request.program = explorer;
  // Switch and path form one argument, so a path with spaces is quoted together with "/select,".
  request.commandLine = buildCommandLine("explorer.exe", {"/select," + destination});
  Started started = sys().startProcess(request);
  // Never waited for: the handle is not needed.
  if (!started.error) sys().closeHandle(started.process);
}

}  // namespace velmo
