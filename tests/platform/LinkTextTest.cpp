#include "platform/LinkText.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Row {
  const char* text;
  int64_t depth;
  bool beneath;
};

// Texts whose names a client may turn into links at any time: only leading
// ".." steps count as climbing, and none may follow a name.
constexpr Row kRows[] = {
    {"x", 0, true},
    {"a/b/c", 0, true},
    {"./a/./b", 0, true},
    {"a//b/", 0, true},
    {"", 0, true},
    {"../x", 1, true},
    {"../../x", 2, true},
    {"./../x", 1, true},
    {"../x", 0, false},
    {"../../x", 1, false},
    {"..", 0, false},
    {"..", 1, true},
    // A ".." after a name climbs from wherever that name leads ("s -> .").
    {"s/../x", 0, false},
    {"s/../../x", 1, false},
    {"d/s/../../x", 5, false},
    {"a/..", 3, false},
    {"../a/../b", 4, false},
    {"t/../../out", 2, false},
    {"s/s/s/../..", 9, false},
    // "..." and "..x" are names, not steps up.
    {".../x", 0, true},
    {"..x/y", 0, true},
};

TEST(LinkText, OnlyLeadingStepsUpWithinTheFolderDepth) {
  for (const Row& r : kRows) {
    EXPECT_EQ(plat::LinkTextStaysBeneath(std::string_view(r.text), r.depth), r.beneath)
        << "'" << r.text << "' from depth " << r.depth;
    // The UTF-16 form (a remote server's text) reads alike.
    const std::u16string wide(r.text, r.text + std::char_traits<char>::length(r.text));
    EXPECT_EQ(plat::LinkTextStaysBeneath(std::u16string_view(wide), r.depth), r.beneath) << r.text;
  }
}

}  // namespace
