#include "base/reparse_tags.h"

#include "platform/platform.h"

namespace velmo {

namespace {

// Set on every tag whose target is another name (IsReparseTagNameSurrogate).
constexpr std::uint32_t kNameSurrogate = 0x20000000;

}  // namespace

bool tagLeadsElsewhere(std::uint32_t tag) {
  if (tag == 0) return false;
  if (tag & kNameSurrogate) return true;
  // An app execution alias runs another program, though its tag does not say so.
  return tag == kTagAppExecLink;
}

std::optional<bool> isLink(const std::string& path) {
  const std::optional<std::uint32_t> tag = sys().reparseTag(path);
  if (!tag) return std::nullopt;
  return tagLeadsElsewhere(*tag);
}

}  // namespace velmo
