#pragma once
// UTF-8 inside the program, UTF-16 at every Windows call: converted here only.

#include <string>

namespace velmo {

std::wstring widen(const std::string& utf8);
std::string narrow(const std::wstring& utf16);
std::string narrow(const wchar_t* utf16, std::size_t length);

// The system's message for an error code, in U.S. English where available,
// without trailing line breaks; for code 0, that the system gave no reason.
// Where the text has a place for a name ("%1 is not a valid Win32
// application."), `insert` fills it, or "the file" when none is given: an
// insert is never shown bare.
std::string systemMessage(unsigned long code, const std::string& insert = {});

// The text with every insert (%1 to %99, with or without a !format!) filled.
std::string fillInserts(const std::string& text, const std::string& insert);

}  // namespace velmo
