#include "db/coord/coord.h"

#include <gtest/gtest.h>

namespace db::coord {
namespace {

using base::context::Background;

TEST(UnsupportedCoordinator, ReportsItsTextsOrUnsupported) {
  struct Case {
    std::string backend, reason, want_backend, want_reason;
  };
  Scope scope{"vol", "objs", "me", ""};
  for (const Case& c : std::vector<Case>{{"", "", "unsupported", "unsupported"},
                                         {"rpc", "", "rpc", "unsupported"},
                                         {"rpc", "offline", "rpc", "offline"}}) {
    UnsupportedCoordinator u(c.backend, c.reason);
    auto cap = u.Capability(Background(), scope);
    ASSERT_TRUE(cap.has_value());
    EXPECT_FALSE(cap->supported);
    EXPECT_EQ(cap->backend, c.want_backend);
    EXPECT_EQ(cap->fallback_reason, c.want_reason);
    EXPECT_EQ(cap->volume_id, "vol");
    EXPECT_EQ(cap->object_store_id, "objs");
    EXPECT_FALSE(cap->generations);
    EXPECT_FALSE(cap->detects_loss);
  }
}

TEST(UnsupportedCoordinator, EndedContextComesFirst) {
  UnsupportedCoordinator u;
  Scope scope{"vol", "objs", "me", ""};
  auto [ended, cancel] = base::context::WithCancel(Background());
  cancel();
  for (auto* ctx : {&ended}) {
    EXPECT_EQ(u.Capability(*ctx, scope).error(), base::context::Canceled());
    EXPECT_EQ(u.Snapshot(*ctx, scope).error(), base::context::Canceled());
    EXPECT_EQ(u.TryAcquireWriteLease(*ctx, scope).error(), base::context::Canceled());
    EXPECT_EQ(u.WaitAcquireWriteLease(*ctx, scope).error(), base::context::Canceled());
    EXPECT_EQ(u.Watch(*ctx, scope, 0).error(), base::context::Canceled());
  }
  auto ctx = Background();
  EXPECT_EQ(u.Snapshot(ctx, scope).error(), ErrUnsupported());
  EXPECT_EQ(u.TryAcquireWriteLease(ctx, scope).error(), ErrUnsupported());
  EXPECT_EQ(u.WaitAcquireWriteLease(ctx, scope).error(), ErrUnsupported());
  EXPECT_EQ(u.Watch(ctx, scope, 0).error(), ErrUnsupported());
  EXPECT_EQ(ErrNoScope().Message(), "coord: scope has no object store id and no key");
}

}  // namespace
}  // namespace db::coord
