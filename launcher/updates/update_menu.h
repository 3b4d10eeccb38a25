#pragma once
// The menu's two items of updates ("Check for updates", and "Install update
// <version>" once a verified setup is ready), and the update that is ready.

#include <mutex>
#include <optional>
#include <string>

#include "updates/update_manifest.h"

namespace velmo {

struct UpdateItems {
  int check = -1;    // "Check for updates"
  int install = -1;  // "Install update <version>", hidden until one is ready
};

// A verified setup, ready to install.
struct ReadyUpdate {
  Manifest manifest;
  std::string path;
};

// Guards the values of this room and the record file (loadUpdateRecord and
// saveUpdateRecord).
extern std::mutex updateMu;

// Adds the two items when updates are on (before "Stop and exit"); none otherwise.
UpdateItems addUpdateItems();

// At the start: the items the menu has, none ready, the policy not read yet.
void takeUpdateItems(const UpdateItems& made);
// At the start: the policy, read, leaves updates on.
void notePolicyOn();

// The item is there from now on; the balloon waits for the end of the check.
void makeReady(const ReadyUpdate& r);
// The setup at `path` is no longer ready: its item goes.
void forgetReady(const std::string& path);
std::optional<ReadyUpdate> readyUpdate();

// Reads the policy anew, as it may be set or cleared while the launcher runs:
// the menu items follow it, and a change is logged. True when updates are off.
bool offByPolicy();

}  // namespace velmo
