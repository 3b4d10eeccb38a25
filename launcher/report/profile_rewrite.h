#pragma once
// The user's profile folder in text that leaves the computer: a report for
// support names the folder as %USERPROFILE%, never with the user's name in it.

#include <optional>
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
// A spelling can also stand percent-encoded, as in a file: URL
// (file:///C:/Users/Ana%20Mar%C3%ADa/...): that is rewritten too.

// Where Documents is redirected to a network share, the folder there that
// stands for the user (\\server\share\ana for \\server\share\ana\Documents;
// the redirected folder itself when it is not named Documents); nothing for a
// local Documents.
std::optional<std::string> networkProfile(std::string_view documents);

}  // namespace velmo
