#pragma once
// Boxes and dialogs of the double: every box and question recorded, each
// question and Open dialog answered in turn from what a test set.

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "fake/core.h"

namespace velmo::testing {

struct Box {
  std::string text, caption;
  unsigned style;
};

class FakeDialogs : public virtual FakeCore {
 public:
  std::vector<Box> boxes;
  std::vector<Box> questions;                                // askYesNo calls
  std::vector<bool> answers;                                 // what they answer, in turn; then No
  std::vector<std::pair<std::string, std::string>> dialogs;  // chooseFile: title, folder
  std::vector<std::optional<std::string>> chosen;            // what it gives, in turn; then none
  std::vector<std::pair<std::string, std::string>> folderDialogs;  // chooseFolder: title, folder
  std::vector<std::optional<std::string>> chosenFolders;  // what it gives, in turn; then none

  // Runs inside messageBox once the box is recorded, as long as the user lets it stand.
  std::function<void()> onBox;

  void messageBox(const std::string& text, const std::string& caption, unsigned style) override {
    std::function<void()> standing;
    {
      std::lock_guard l(mu);
      boxes.push_back({text, caption, style});
      calls.push_back("box");
      standing = onBox;
    }
    if (standing) standing();
  }
  bool askYesNo(const std::string& text, const std::string& caption, unsigned style) override {
    std::lock_guard l(mu);
    calls.push_back("ask");
    bool yes = questions.size() < answers.size() && answers[questions.size()];
    questions.push_back({text, caption, style});
    return yes;
  }
  std::optional<std::string> chooseFile(const std::string& title,
                                        const std::string& folder) override {
    std::lock_guard l(mu);
    std::optional<std::string> pick;
    if (dialogs.size() < chosen.size()) pick = chosen[dialogs.size()];
    dialogs.emplace_back(title, folder);
    return pick;
  }
  std::optional<std::string> chooseFolder(const std::string& title,
                                          const std::string& folder) override {
    std::lock_guard l(mu);
    std::optional<std::string> pick;
    if (folderDialogs.size() < chosenFolders.size()) pick = chosenFolders[folderDialogs.size()];
    folderDialogs.emplace_back(title, folder);
    calls.push_back("folder dialog");
    return pick;
  }
};

}  // namespace velmo::testing
