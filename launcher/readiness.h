#pragma once
// Making sure a server answers before the program is shown, and the last
// meaningful lines of the server's error output for failure messages.

#include <cstdint>
#include <string>
#include <string_view>

namespace velmo {

std::string url();  // http://localhost:3001

// Polls the port every 300 ms on a steady clock until it answers (want true)
// or stops answering (want false); a last probe after the deadline decides.
bool waitPort(bool want, int timeoutMs);

// Only the end of the error file is read: a runaway server may have written
// gigabytes, and eight lines never need more than this.
inline constexpr std::uint64_t tailWindowBytes = 256 * 1024;

// A line of the tail is cut, "…" included, to this many characters, and
// sooner where a stretch without a space would pass this many columns (a tab
// counts 8): a stack line of a minified script can be megabytes long, a box
// grows with its text past the screen and its OK button, and a box wraps
// lines at spaces only, so 80 of the widest letters are all that fit across.
inline constexpr std::size_t tailLineChars = 200;
inline constexpr std::size_t tailRunColumns = 80;

// The last 8 meaningful lines of a text (runtime noise and blank lines left
// out), each as a box can show it: NUL, control characters other than tab and
// the bidirectional controls become U+FFFD, and long lines are cut.
std::string lastErrorLines(std::string_view text);
std::string tailErrors();
std::string errorFilePath();

// True when a server answers; false after a failure box was shown.
bool ensureServer();

}  // namespace velmo
