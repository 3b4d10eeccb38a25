#pragma once
// What the launcher can see for itself that would make a server start fail:
// an engine the system will not open, a data folder that cannot be written,
// books that another program holds open. Each one is told with what to do,
// instead of starting a server that ends at once.

#include <string>
#include <vector>

#include "platform/platform.h"

namespace velmo {

// The first obstacle found, as the text of a could-not-start box; none when
// nothing is in the way. The engine is known to exist.
Error startObstacle();

// The reason for books that another program holds open, naming the programs
// where Windows names them.
std::string booksHeldText(const std::vector<std::string>& holders);

}  // namespace velmo
