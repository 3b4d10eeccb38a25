#pragma once
// The tray's own balloons: the server started again by itself, and the one
// that tells a new user where the program lives.

#include <string>

namespace velmo {

// The server was started again after an unexpected end and answers.
void tellRestartInBalloon(const std::string& text);

}  // namespace velmo
