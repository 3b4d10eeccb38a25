#pragma once
// Which reparse points are links. A name with a reparse point may send the
// system elsewhere (a symbolic link, a junction) or may only keep its data
// elsewhere: OneDrive and other sync clients put a cloud tag on every folder
// and file they keep, deduplication puts its own on files. Only the first
// kind is a link; the backups, the updates folder and the way back refuse it.

#include <cstdint>
#include <optional>
#include <string>

namespace velmo {

// The tags Windows names (winnt.h).
inline constexpr std::uint32_t kTagMountPoint = 0xA0000003;  // junctions and mounted volumes
inline constexpr std::uint32_t kTagSymlink = 0xA000000C;
inline constexpr std::uint32_t kTagDedup = 0x80000013;
inline constexpr std::uint32_t kTagCloud = 0x9000001A;  // and 0x9000101A to 0x9000F01A
inline constexpr std::uint32_t kTagAppExecLink = 0x8000001B;
inline constexpr std::uint32_t kTagLxSymlink = 0xA000001D;

// Whether a name with this tag leads elsewhere; 0 is no reparse point at all.
bool tagLeadsElsewhere(std::uint32_t tag);

// Whether the name itself (never what it leads to) is a link; nothing when its
// tag cannot be read (it is not there, or cannot be opened).
std::optional<bool> isLink(const std::string& path);

}  // namespace velmo
