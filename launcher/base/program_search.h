#pragma once
// Finding a program through PATH and PATHEXT, as Windows users expect, but
// never running a program of that name from the current folder.

#include <string>

namespace velmo {

// The full path of the program, or "" when it is not found or when a file of
// that name in the current folder would shadow the one on the PATH.
std::string findOnPath(const std::string& name);

}  // namespace velmo
