#pragma once
// The Windows command-line rules: how a line splits into arguments (as
// CommandLineToArgvW does) and how arguments are quoted so that it gives them
// back unchanged.

#include <string>
#include <string_view>
#include <vector>

namespace velmo {

// Splits a whole command line; the first element is the program name.
std::vector<std::string> splitCommandLine(std::string_view line);

std::string quoteArg(std::string_view arg);

// The program name followed by each argument, quoted, separated by single spaces.
std::string buildCommandLine(std::string_view program, const std::vector<std::string>& args);

// The lower-cased first argument after the program name, or "" when there is none.
std::string modeArgument(std::string_view line);

}  // namespace velmo
