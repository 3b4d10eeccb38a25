#pragma once
// Processes and jobs: child processes, the kill-on-close job, and tasks.

#include <optional>
#include <string>
#include <vector>

#include "platform/values.h"

namespace velmo {

struct HandleResult {
  Handle handle = 0;
  Error error;
};

struct ProcessSpec {
  std::string program;      // full path, handed to Windows as the application name
  std::string commandLine;  // already quoted
  std::string workDir;      // empty: the launcher's current folder
  std::optional<std::vector<std::string>> environment;  // empty: the launcher's own
  bool hidden = false;                                  // hidden window and no console
  Handle stdOut = 0;                                    // 0: the null device
  Handle stdErr = 0;                                    // 0: the null device
  Handle job = 0;  // the job to join as it is created, where the system can
};

struct Started {
  Error error;
  Handle process = 0;
  std::uint32_t pid = 0;
  bool inJob = false;  // the requested job took the process as it was created
};

struct ExitResult {
  Error waitError;  // set when waiting itself failed
  std::uint32_t code = 0;
};

}  // namespace velmo
