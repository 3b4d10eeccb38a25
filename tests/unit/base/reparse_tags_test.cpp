// Which reparse tags are links: the table, and the seam's tag read through the double.

#include "base/reparse_tags.h"

#include "fixture.h"

namespace velmo::testing {
namespace {

TEST(ReparseTags, OnlyTagsThatLeadToAnotherNameAreLinks) {
  struct Case {
    const char* name;
    std::uint32_t tag;
    bool link;
  };
  // The rows with unknown tags pin the general rule, which turns on the bit 0x20000000: 0xA0000FF0
  // and 0x20001234 have it and are links, while 0x80000FF0, 0x00001234 and 0x10000FF0 lack it and
  // are not.
  const Case cases[] = {
      {"no reparse point", 0, false},
      {"a symbolic link", kTagSymlink, true},
      {"a junction or mounted volume", kTagMountPoint, true},
      {"a symbolic link of the Linux subsystem", kTagLxSymlink, true},
      {"an app execution alias", kTagAppExecLink, true},
      {"a cloud file or folder (OneDrive)", kTagCloud, false},
      {"a cloud tag's first variant", 0x9000101A, false},
      {"a cloud tag's variant kept by OneDrive's folder backup", 0x9000701A, false},
      {"a cloud tag's last variant", 0x9000F01A, false},
      {"a deduplicated file", kTagDedup, false},
      {"an unknown Microsoft tag that names another name", 0xA0000FF0, true},
      {"an unknown Microsoft tag that keeps the name", 0x80000FF0, false},
      {"an unknown tag of another vendor that names another name", 0x20001234, true},
      {"an unknown tag of another vendor that keeps the name", 0x00001234, false},
      {"an unknown directory tag that keeps the name", 0x10000FF0, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tagLeadsElsewhere(c.tag), c.link) << c.name;
    Install t;
    const std::string path = std::string(dataFolder) + "\\name";
    t.fake.files[path] = "x";
    // Tag 0 gets no entry, so that row is a plain file; isLink must still answer false for it, not
    // nullopt.
    if (c.tag != 0) t.fake.reparseTags[path] = c.tag;
    EXPECT_EQ(isLink(path), std::optional<bool>(c.link)) << c.name;
  }
}

// An empty answer is kept apart from false, so that a caller cannot take a name it failed to look
// at for one that is no link. A missing path and an unreadable tag both give nullopt.
TEST(ReparseTags, ATagThatCannotBeReadIsNoAnswer) {
  Install t;
  const std::string path = std::string(dataFolder) + "\\name";
  EXPECT_EQ(isLink(path), std::nullopt) << "not there";
  t.fake.files[path] = "x";
  t.fake.unknownLinks.insert(path);
  EXPECT_EQ(isLink(path), std::nullopt) << "cannot be opened";
}

}  // namespace
}  // namespace velmo::testing
