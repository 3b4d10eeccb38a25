#pragma once

#include <vector>

namespace velmo {

// The application icon as one ICO file (the images of the executable's icon group).
const std::vector<unsigned char>& appIcon();

}  // namespace velmo
