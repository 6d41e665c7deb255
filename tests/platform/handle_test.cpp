// A UniqueResource releases its value exactly once, whatever path it takes:
// moved, reassigned, reset, or handed over with release().
#include "platform/handle.h"

#include <gtest/gtest.h>

#include <vector>

namespace kovra::platform {
namespace {

std::vector<int> closed;

struct CountingTraits {
  using Value = int;
  static Value Invalid() noexcept { return 0; }
  static bool Valid(Value v) noexcept { return v != 0; }
  static void Close(Value v) noexcept { closed.push_back(v); }
};
using Counted = UniqueResource<CountingTraits>;

TEST(UniqueResourceTest, ReleasesEachValueExactlyOnce) {
  closed.clear();
  {
    Counted a(1);
    Counted b(std::move(a));
    EXPECT_FALSE(a.Valid());
    Counted c(2);
    c = std::move(b);  // 2 is closed, 1 moves on
    EXPECT_EQ(closed, std::vector<int>{2});
    c.Reset(3);  // 1 is closed
    EXPECT_EQ(c.Get(), 3);
    Counted d(4);
    EXPECT_EQ(d.Release(), 4);  // handed over: never closed here
    EXPECT_FALSE(d.Valid());
  }
  EXPECT_EQ(closed, (std::vector<int>{2, 1, 3}));
}

}  // namespace
}  // namespace kovra::platform
