#pragma once
// The user's profile folder in text that leaves the computer: a report for
// support names the folder as %USERPROFILE%, never with the user's name in it.

#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// The text with every spelling of the profile folder (its path, its short
// 8.3 path...) written as %USERPROFILE%: without regard to case, with "\" or
// "/" between its parts, and with those doubled as escaped strings write them
// ("C:\\Users\\ana"). A match that goes on into a longer name (C:\Users\anabel
// for C:\Users\ana) is another folder and stays.
std::string rewriteProfile(std::string_view text, const std::vector<std::string>& spellings);

}  // namespace velmo
