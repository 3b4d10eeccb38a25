#pragma once
// The last meaningful lines of the server's error output, for failure boxes.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/box_text.h"
#include "server/current_server.h"

namespace velmo {

// Only the end of the error file is read: a runaway server may have written
// gigabytes, and eight lines never need more than this. When its start cuts
// a line that is one of the eight, the window grows once, to the wide one, so
// that the lines before a very long last line still show.
inline constexpr std::uint64_t tailWindowBytes = 256 * 1024;
inline constexpr std::uint64_t tailWideWindowBytes = 1024 * 1024;

// The last 8 meaningful lines of a text (runtime noise and blank lines left
// out), each as a box can show it (boxLine). When the text starts inside a
// line, that line's part shows after a "…".
std::string lastErrorLines(std::string_view text, bool startsInsideALine = false);
std::string tailErrors();
std::string errorFilePath();
// The previous start's error output, kept beside the new one.
std::string previousErrorFilePath();
// Before a start makes the file anew: the last start's becomes the previous one.
void keepPreviousErrors();

// The last lines of the server's error output for a box about this server:
// when its error file could not be made anew, the lines there are an earlier
// server's, and the box says that the file could not be written instead.
std::string serverTail(const std::shared_ptr<ServerProcess>& server);

}  // namespace velmo
