#pragma once
// Text from outside (a server's error lines, a program's path) as a message
// box can show it: nothing in it may blank, hide, reorder or overdraw the
// box's own text, and no line may grow the box past the screen.

#include <cstddef>
#include <string>
#include <string_view>

namespace velmo {

// A line is cut, "…" included, to this many characters: a stack line of a
// minified script can be megabytes long, and a box grows with its text past
// the screen and its OK button.
inline constexpr std::size_t tailLineChars = 200;
// A box wraps lines at spaces only, so a stretch without a space that would
// pass this many columns (a tab counts 8) is shortened to its start, "…" and
// its end: 80 of the widest letters are all that fit across, and the end is
// where a stack line says file:line:column.
inline constexpr std::size_t tailRunColumns = 80;
inline constexpr std::size_t tailRunEndColumns = 30;
// Marks drawn on one letter beyond these draw over the lines around it.
inline constexpr std::size_t marksPerLetter = 3;

// One line for a box: NUL, control characters other than tab, line
// separators and bidirectional controls become U+FFFD, marks beyond
// marksPerLetter on one letter are dropped, long stretches shortened and long
// lines cut, always after a whole character.
std::string boxLine(std::string_view line);

// Where a box sends the user: the menu, and where to find it, since a new
// icon may sit in the hidden part of the notification area.
std::string trayMenu();

}  // namespace velmo
