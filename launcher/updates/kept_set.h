#pragma once
// The set of program files that the setup keeps in <install>\\previous when it
// replaces them, with their record (previous\\kept.txt, written last: the
// version and the names of the files kept), until the new version's server
// has answered once. The books in data\\ are never among them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velmo {

inline constexpr std::uint64_t kKeptRecordLimit = 64 * 1024;

struct KeptSet {
  std::string version;             // of the kept files, as the setup found it installed
  std::vector<std::string> files;  // relative to the install folder, as the record lists them
};

std::string keptFolder();  // appDir\\previous
std::string keptRecord();  // appDir\\previous\\kept.txt
// appDir\\previous\\replaced: where the running version's files step aside.
std::string asideFolder();

// What the setup installs, and so all that a kept set may hold.
std::vector<std::string> programFiles();

// The record's lines "version=10.86" and "file=<name>", one a line; other
// keys are ignored. Only the program's own files count, the launcher among
// them: the set, or nothing with the reason in `why`.
std::optional<KeptSet> parseKeptRecord(std::string_view text, std::string& why);

// The kept set when one is there and whole (every file it lists is there);
// nothing otherwise, with the reason in `why` ("" when there is no set at all).
std::optional<KeptSet> readKeptSet(std::string& why);

}  // namespace velmo
