#pragma once
// Known folders and the shell of the double: the folders a test gives, and
// what the launcher handed to the shell.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake/core.h"

namespace velmo::testing {

class FakeShell : public virtual FakeCore {
 public:
  std::vector<std::string> opened;    // shellOpen targets
  std::function<void()> onShellOpen;  // runs inside shellOpen
  std::optional<std::string> documents = "C:\\Users\\ana\\Documents";
  std::optional<std::string> desktop = "C:\\Users\\ana\\Desktop";
  std::optional<std::string> localAppData = "C:\\Users\\ana\\AppData\\Local";
  std::vector<std::string> profiles = {"C:\\Users\\ana"};  // profileFolders' answer

  void shellOpen(const std::string& target) override {
    if (onShellOpen) onShellOpen();
    std::lock_guard l(mu);
    opened.push_back(target);
    calls.push_back("open " + target);
  }
  std::optional<std::string> documentsFolder() override {
    std::lock_guard l(mu);
    return documents;
  }
  std::optional<std::string> desktopFolder() override {
    std::lock_guard l(mu);
    return desktop;
  }
  std::optional<std::string> localAppDataFolder() override {
    std::lock_guard l(mu);
    return localAppData;
  }
  std::vector<std::string> profileFolders() override {
    std::lock_guard l(mu);
    return profiles;
  }
};

}  // namespace velmo::testing
