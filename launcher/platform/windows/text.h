#pragma once
// UTF-8 inside the program, UTF-16 at every Windows call: converted here only.

#include <string>

namespace velmo {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
std::string narrow(const wchar_t* utf16, std::size_t length);

// The system's message for an error code, in U.S. English where available,
// without trailing line breaks; for code 0, that the system gave no reason.
std::string systemMessage(unsigned long code);

}  // namespace velmo
