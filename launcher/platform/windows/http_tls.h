#pragma once
// Which versions of TLS an https request for updates may use.

#include <cstdint>
#include <functional>
#include <optional>

namespace velmo {

// Asks through `set` (WinHttpSetOption with WINHTTP_OPTION_SECURE_PROTOCOLS)
// for TLS 1.2 and 1.3, or for 1.2 alone where the system does not know 1.3:
// the flags that were taken, or nothing when neither was, and then no request
// may be made, since the system's defaults may still allow TLS 1.0 and 1.1.
std::optional<std::uint32_t> requireModernTls(const std::function<bool(std::uint32_t)>& set);

}  // namespace velmo
