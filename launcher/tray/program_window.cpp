/*
 * Opens the program's address in an Edge or Chrome application window, and falls back to the shell
 * when neither is found or the browser does not start.
 */
#include "tray/program_window.h"

#include "base/command_line.h"
#include "base/paths.h"
#include "platform/platform.h"
#include "server/access_key.h"
#include "server/current_server.h"

namespace velmo {

std::string findAppBrowser() {
  std::string folders[3];
  const char* names[3] = {"ProgramFiles(x86)", "ProgramFiles", "LOCALAPPDATA"};
  for (int i = 0; i < 3; ++i) folders[i] = sys().getEnv(names[i]).value_or("");
  // Browsers outside, folders inside: Edge under LOCALAPPDATA still wins over Chrome under
  // ProgramFiles.
  for (const char* browser :
       {"Microsoft\\Edge\\Application\\msedge.exe", "Google\\Chrome\\Application\\chrome.exe"}) {
    for (const auto& folder : folders) {
      // An environment variable that is not set became "" above.
      if (folder.empty()) continue;
      std::string path = joinPath({folder, browser});
      if (sys().statFile(path).ok) return path;
    }
  }
  return {};
}

void openWindow() {
  std::string browser = findAppBrowser();
  if (!browser.empty()) {
    ProcessSpec request;
    request.program = browser;
    request.commandLine = buildCommandLine(browser, {"--app=" + keyedUrl(), "--no-first-run"});
    Started started = sys().startProcess(request);
    if (!started.error) {
      // Not in the server's job: the window outlives the launcher.
      Handle process = started.process;
      // The handle must stay open while it is waited on, so the callback closes it once the wait
      // is over.
      sys().whenSignalled({process}, [process](int) { sys().closeHandle(process); });
      return;
    }
  }
  shellOpen(keyedUrl());
}

void shellOpen(const std::string& target) {
  sys().shellOpen(target);
}

}  // namespace velmo
