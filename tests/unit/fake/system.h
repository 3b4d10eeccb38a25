/*
 * Answers questions about the launcher's process and its machine from plain fields. The program
 * path, command line and current folder are read without mu, so a test has to set them before
 * another thread may ask; the other answers are copied under the lock.
 */
#pragma once
// System facts of the double: the launcher installed in C:\Program Files, its
// environment, and the versions a test gives.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "fake/core.h"

namespace velmo::testing {

class FakeSystem : public virtual FakeCore {
 public:
  std::string exe = "C:\\Program Files\\Velmo Books\\Velmo Books.exe";
  std::string line = "\"C:\\Program Files\\Velmo Books\\Velmo Books.exe\"";
  std::string cwd = "C:\\Users\\ana";
  std::map<std::string, std::string> env;  // getEnv answers
  // Independent of env: a variable put into one does not appear in the other.
  std::vector<std::string> envBlock;
  SystemVersion system{true, 10, 0, 19045, std::nullopt};
  std::map<std::string, std::string> fileVersions;  // path -> version

  std::string exePath() override { return exe; }
  std::string commandLine() override { return line; }
  std::string currentDir() override { return cwd; }
  std::vector<std::string> environmentBlock() override {
    std::lock_guard l(mu);
    return envBlock;
  }
  std::optional<std::string> getEnv(const std::string& name) override {
    std::lock_guard l(mu);
    auto it = env.find(name);
    // Names match by exact case, and a variable set to an empty value gives an empty string, not
    // nullopt.
    if (it == env.end()) return std::nullopt;
    return it->second;
  }
  SystemVersion systemVersion() override {
    std::lock_guard l(mu);
    return system;
  }
  std::optional<std::string> fileVersion(const std::string& path) override {
    std::lock_guard l(mu);
    auto it = fileVersions.find(path);
    if (it == fileVersions.end()) return std::nullopt;
    return it->second;
  }
};

}  // namespace velmo::testing
