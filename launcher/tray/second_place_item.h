#pragma once
// The menu's check item "Also keep backups in…": a folder dialog to choose
// the second place for backups, a question to stop keeping them there, and
// the item shown checked and greyed while an administrator's policy sets it.

#include <string>

namespace velmo {

inline constexpr const char* kSecondPlaceTitle = "Also keep backups in\u2026";

// "Also keep backups in E:\Velmo Books", or the title above when none is set.
std::string secondPlaceItemTitle(const std::string& folder);

// Adds the item; it shows the place as set now.
int addSecondPlaceItem();

// Before the menu opens: the item follows the setting (a policy set or
// cleared meanwhile). Reads the registry only.
void secondPlaceItemOnMenuOpen(int item);

// A click, in a task of its own: choose the place, or stop keeping backups there.
void secondPlaceClicked(int item);

}  // namespace velmo
