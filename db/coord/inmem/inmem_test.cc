#include "db/coord/inmem/inmem.h"

#include <gtest/gtest.h>

#include <thread>

namespace db::coord::inmem {
namespace {

using base::context::Background;

// The coordinator only carries roots: one told apart by its bucket id is enough here.
RootRef Root(std::string name) {
  auto r = std::make_shared<bucket::ObjectRef>();
  r->bucket_id = std::move(name);
  return r;
}

class InMemCoord : public testing::Test {
 protected:
  // Every event queued on w now, without waiting.
  static std::vector<Event> Drain(Watch& w) {
    std::vector<Event> out;
    while (auto ev = w.Events().TryRecv()) out.push_back(std::move(*ev));
    return out;
  }
  LeasePtr Take(const Scope& s) {
    auto l = c_.TryAcquireWriteLease(ctx_, s);
    EXPECT_TRUE(l.has_value());
    return l ? *l : nullptr;
  }

  Context ctx_ = Background();
  Coordinator c_;
  Scope a_{"vol", "objs-a", "p1", ""};
};

TEST_F(InMemCoord, ForVolumeSharesByIdOnly) {
  EXPECT_EQ(ForVolume("vol-x"), ForVolume("vol-x"));
  EXPECT_NE(ForVolume("vol-x"), ForVolume("vol-y"));
  EXPECT_NE(ForVolume(""), ForVolume(""));
}

TEST_F(InMemCoord, LeasesExcludeWithinAScopeOnly) {
  auto w = *c_.Watch(ctx_, a_, 0);
  auto first = Take(a_);
  ASSERT_NE(first, nullptr);
  Scope other = a_;
  other.participant_id = "p2";
  EXPECT_EQ(Take(other), nullptr);
  auto events = Drain(*w);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].want_lock);
  EXPECT_EQ(events[0].process_id, "p2");
  EXPECT_EQ(events[0].object_store_id, "objs-a");

  for (const Scope& s : {Scope{"vol", "objs-b", "p1", ""}, Scope{"vol2", "objs-a", "p1", ""},
                         Scope{"vol", "objs-a", "p1", "key"}}) {
    auto l = Take(s);
    ASSERT_NE(l, nullptr) << s.volume_id << "/" << s.object_store_id << "/" << s.key;
    EXPECT_EQ(l->Release(ctx_), nullptr);
  }
  EXPECT_EQ(c_.TryAcquireWriteLease(ctx_, Scope{"vol", "", "p1", ""}).error(), ErrNoScope());
}

TEST_F(InMemCoord, PublishedGenerationsOnlyGrow) {
  auto l = Take(a_);
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(l->Publish(ctx_, Event{}).has_value());
  struct Case {
    uint64_t asked, want;
  };
  for (const Case& c : std::vector<Case>{{0, 6}, {6, 7}, {9, 9}, {3, 10}}) {
    Event ev;
    ev.generation = c.asked;
    auto snap = l->Publish(ctx_, ev);
    ASSERT_TRUE(snap.has_value());
    EXPECT_EQ(snap->generation, c.want) << c.asked;
  }
  EXPECT_EQ(c_.Capability(ctx_, a_)->generation, 10u);
}

TEST_F(InMemCoord, RootAndKeyPrefixFollowPublications) {
  auto l = Take(a_);
  Event with;
  with.root_changed = Root("r1");
  with.key_prefix_changed = "p/";
  ASSERT_TRUE(l->Publish(ctx_, with).has_value());
  ASSERT_TRUE(l->Publish(ctx_, Event{}).has_value());  // keeps root and prefix

  auto w = *c_.Watch(ctx_, a_, 0);
  auto first = Drain(*w);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].process_id, "");
  EXPECT_EQ(first[0].generation, 2u);
  ASSERT_NE(first[0].root_changed, nullptr);
  EXPECT_EQ(first[0].root_changed->bucket_id, "r1");
  EXPECT_EQ(first[0].key_prefix_changed, std::optional<std::string>("p/"));

  Event empty_prefix;
  empty_prefix.key_prefix_changed = "";
  ASSERT_TRUE(l->Publish(ctx_, empty_prefix).has_value());
  auto pub = Drain(*w);
  ASSERT_EQ(pub.size(), 1u);
  EXPECT_EQ(pub[0].process_id, "p1");
  EXPECT_EQ(pub[0].key_prefix_changed, std::nullopt);
  auto later = *c_.Watch(ctx_, a_, 0);
  auto snap = Drain(*later);
  ASSERT_EQ(snap.size(), 1u);
  EXPECT_EQ(snap[0].key_prefix_changed, std::nullopt);  // the prefix was emptied
  EXPECT_EQ(snap[0].root_changed->bucket_id, "r1");
  EXPECT_EQ(c_.Snapshot(ctx_, a_)->root->bucket_id, "r1");
}

TEST_F(InMemCoord, SnapshotEventOnlyWhenBehind) {
  auto never = *c_.Watch(ctx_, a_, 0);
  EXPECT_TRUE(Drain(*never).empty());
  auto l = Take(a_);
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(l->Publish(ctx_, Event{}).has_value());
  struct Case {
    uint64_t since;
    bool snapshot;
  };
  for (const Case& c : std::vector<Case>{{0, true}, {2, true}, {3, false}, {7, false}}) {
    auto w = *c_.Watch(ctx_, a_, c.since);
    EXPECT_EQ(Drain(*w).size(), c.snapshot ? 1u : 0u) << c.since;
  }
}

TEST_F(InMemCoord, FullQueuesDropEvents) {
  auto l = Take(a_);
  ASSERT_TRUE(l->Publish(ctx_, Event{}).has_value());
  auto w = *c_.Watch(ctx_, a_, 0);  // one snapshot event queued
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(l->Publish(ctx_, Event{}).has_value());
  auto got = Drain(*w);
  ASSERT_EQ(got.size(), kWatchQueue);
  EXPECT_EQ(got.front().generation, 1u);  // the snapshot
  EXPECT_EQ(got.back().generation, 16u);  // publications 2..16 fit, 17..21 were dropped
  ASSERT_TRUE(l->Publish(ctx_, Event{}).has_value());
  auto after = Drain(*w);
  ASSERT_EQ(after.size(), 1u);
  EXPECT_EQ(after[0].generation, 22u);
}

TEST_F(InMemCoord, ReleaseOnceThenTheLeaseIsGone) {
  auto w = *c_.Watch(ctx_, a_, 0);
  auto l = Take(a_);
  EXPECT_FALSE(l->Done().Closed());
  EXPECT_EQ(l->Release(ctx_), nullptr);
  EXPECT_EQ(l->Release(ctx_), nullptr);
  EXPECT_TRUE(l->Done().Closed());
  EXPECT_EQ(l->Err(), nullptr);
  auto events = Drain(*w);
  ASSERT_EQ(events.size(), 1u);
  EXPECT_TRUE(events[0].unlocked);
  EXPECT_EQ(events[0].process_id, "p1");
  EXPECT_EQ(l->Refresh(ctx_).error(), ErrLeaseReleased());
  EXPECT_EQ(l->Publish(ctx_, Event{}).error(), ErrLeaseReleased());
  EXPECT_NE(Take(a_), nullptr);
}

TEST_F(InMemCoord, KeyScopesAreClaimsOnly) {
  Scope k{"vol", "", "p1", "pins"};
  EXPECT_FALSE(c_.Capability(ctx_, k)->generations);
  EXPECT_EQ(c_.Snapshot(ctx_, k).error(), ErrUnsupported());
  EXPECT_EQ(c_.Watch(ctx_, k, 0).error(), ErrUnsupported());
  auto l = Take(k);
  ASSERT_NE(l, nullptr);
  EXPECT_EQ(Take(k), nullptr);
  EXPECT_EQ(l->Refresh(ctx_).error(), ErrUnsupported());
  EXPECT_EQ(l->Publish(ctx_, Event{}).error(), ErrUnsupported());
  EXPECT_EQ(l->Release(ctx_), nullptr);
  // A scope without object store and key can be asked about but never leased.
  Scope none{"vol", "", "p1", ""};
  EXPECT_TRUE(c_.Capability(ctx_, none)->generations);
  EXPECT_EQ(c_.Snapshot(ctx_, none)->generation, 0u);
  EXPECT_TRUE(c_.Watch(ctx_, none, 0).has_value());
  EXPECT_EQ(c_.WaitAcquireWriteLease(ctx_, none).error(), ErrNoScope());
}

TEST_F(InMemCoord, WaitAcquireTakesTheLeaseWhenReleased) {
  auto w = *c_.Watch(ctx_, a_, 0);
  auto held = Take(a_);
  Scope waiter = a_;
  waiter.participant_id = "p2";
  Result<LeasePtr> got;
  std::thread t([&] { got = c_.WaitAcquireWriteLease(ctx_, waiter); });
  // The waiter announces itself before it sleeps.
  auto ev = w->Events().Recv(ctx_);
  ASSERT_TRUE(ev.has_value() && ev->has_value());
  EXPECT_TRUE((*ev)->want_lock);
  EXPECT_EQ((*ev)->process_id, "p2");
  ASSERT_EQ(held->Release(ctx_), nullptr);
  t.join();
  ASSERT_TRUE(got.has_value());
  ASSERT_NE(*got, nullptr);
  EXPECT_TRUE((*got)->Refresh(ctx_).has_value());
  EXPECT_EQ(Take(a_), nullptr);
}

TEST_F(InMemCoord, EndedContextsEndWaitsAndWatches) {
  auto held = Take(a_);
  auto [ctx, cancel] = base::context::WithCancel(ctx_);
  auto w = *c_.Watch(ctx, a_, 0);
  Result<LeasePtr> got;
  std::thread t([&, ctx = ctx] { got = c_.WaitAcquireWriteLease(ctx, a_); });
  cancel();
  t.join();
  EXPECT_EQ(got.error(), base::context::Canceled());
  // The watch closes its queue once its context ends.
  for (;;) {
    auto ev = w->Events().Recv(ctx_);
    ASSERT_TRUE(ev.has_value());
    if (!ev->has_value()) break;
  }
  EXPECT_EQ(w->Close(), nullptr);
  EXPECT_EQ(c_.WaitAcquireWriteLease(ctx, a_).error(), base::context::Canceled());
}

}  // namespace
}  // namespace db::coord::inmem
