#pragma once
// Windows paths: joined with "\" and cleaned (no doubled separators, "." and
// ".." resolved), whatever system the logic runs on.

#include <initializer_list>
#include <string>
#include <string_view>

namespace velmo {

std::string cleanPath(std::string_view path);
std::string joinPath(std::initializer_list<std::string_view> parts);
std::string dirOf(std::string_view path);
bool isAbsolutePath(std::string_view path);
bool samePath(std::string_view a, std::string_view b);  // without regard to case

}  // namespace velmo
