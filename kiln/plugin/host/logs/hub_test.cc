#include "kiln/plugin/host/logs/hub.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <random>
#include <set>
#include <thread>

#include "base/context/context.h"

namespace kiln::plugin::host::logs {
namespace {

using base::context::Background;
using Clock = std::chrono::system_clock;

StructuredLogEvent Ev(std::string plugin, StructuredLogLevel level, std::string message,
                      std::map<std::string, std::string> fields = {}) {
  StructuredLogEvent e;
  e.plugin_id = std::move(plugin);
  e.level = level;
  e.stream = STRUCTURED_LOG_STREAM_LOGGER;
  e.message = std::move(message);
  for (auto& [k, v] : fields) e.fields[k] = v;
  return e;
}

void EmitN(Hub& hub, int n) {
  StructuredLogEvent e = Ev("p", STRUCTURED_LOG_LEVEL_INFO, "line");
  for (int i = 0; i < n; ++i) ASSERT_TRUE(hub.Emit(&e));
}

std::vector<uint64_t> Seqs(const StructuredLogState& st) {
  std::vector<uint64_t> out;
  for (const auto& e : st.events) out.push_back(e ? e->sequence : 0);
  return out;
}

std::vector<uint64_t> Iota(uint64_t from, uint64_t to) {
  std::vector<uint64_t> out;
  for (uint64_t s = from; s <= to; ++s) out.push_back(s);
  return out;
}

bool Pending(const View& v) {
  bool closed = false;
  return v.Updates().TryRecv(&closed).has_value();
}

TEST(Hub, NumbersAndStampsEveryAcceptedEvent) {
  const auto t0 = Clock::time_point(std::chrono::seconds(1700000000)) + std::chrono::nanoseconds(42);
  auto hub = NewHub({WithClock([t0] { return t0; })});
  StructuredLogEvent e = Ev("p", STRUCTURED_LOG_LEVEL_INFO, "m");
  e.sequence = 99;
  e.timestamp.emplace().seconds = 5;
  auto first = hub->Emit(&e);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->sequence, 1u);
  ASSERT_TRUE(first->timestamp);
  EXPECT_EQ(first->timestamp->seconds, 1700000000);
  EXPECT_EQ(first->timestamp->nanos, 42);
  // The caller's event keeps its own numbers.
  EXPECT_EQ(e.sequence, 99u);
  EXPECT_EQ(e.timestamp->seconds, 5);

  auto nil = hub->Emit(nullptr);
  ASSERT_FALSE(nil);
  EXPECT_TRUE(base::errors::Is(nil.error(), ErrNilEvent()));
  EXPECT_EQ(nil.error().Message(), "structured log event cannot be nil");
  auto second = hub->Emit(&e);
  ASSERT_TRUE(second);
  EXPECT_EQ(second->sequence, 2u);
}

TEST(Hub, TimestampBeforeTheEpochKeepsNanosPositive) {
  const auto t = Clock::time_point(std::chrono::nanoseconds(-1));
  auto hub = NewHub({WithClock([t] { return t; })});
  auto view = hub->OpenView(nullptr, nullptr);
  StructuredLogEvent e;
  auto r = hub->Emit(&e);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->timestamp->seconds, -1);
  EXPECT_EQ(r->timestamp->nanos, 999999999);
  auto st = hub->Snapshot(nullptr, nullptr);
  ASSERT_EQ(st.events.size(), 1u);
  EXPECT_TRUE(st.events[0]->timestamp->EqualVT(*r->timestamp));
}

TEST(Hub, RetainsOnlyWhileAViewIsOpen) {
  auto hub = NewHub();
  EmitN(*hub, 3);
  EXPECT_TRUE(hub->Snapshot(nullptr, nullptr).events.empty());
  auto a = hub->OpenView(nullptr, nullptr);
  EXPECT_TRUE(a->Snapshot().events.empty());
  EmitN(*hub, 1001);
  // The window holds the last 1000 events.
  EXPECT_EQ(Seqs(hub->Snapshot(nullptr, nullptr)), Iota(5, 1004));
  auto b = hub->OpenView(nullptr, nullptr);
  EXPECT_EQ(b->Snapshot().events.size(), 1000u);
  a->Release();
  EXPECT_EQ(hub->RetainedCountForTest(), 1000u);
  b->Release();
  EXPECT_EQ(hub->RetainedCountForTest(), 0u);
  // A released view keeps its last state; a new view starts empty.
  EXPECT_EQ(b->Snapshot().events.size(), 1000u);
  auto c = hub->OpenView(nullptr, nullptr);
  EXPECT_TRUE(c->Snapshot().events.empty());
  EmitN(*hub, 1);
  EXPECT_EQ(Seqs(hub->Snapshot(nullptr, nullptr)), std::vector<uint64_t>{1005});
}

TEST(Hub, FirstViewOpenedBeforeTheFirstEvent) {
  auto hub = NewHub();
  auto v = hub->OpenView(nullptr, nullptr);
  EmitN(*hub, 1001);
  EXPECT_EQ(Seqs(hub->Snapshot(nullptr, nullptr)), Iota(2, 1001));
}

TEST(Hub, RangesOverTheWindow) {
  struct Case {
    const char* name;
    StructuredLogRange range;
    std::vector<uint64_t> want;
    uint64_t dropped;
  };
  auto range = [](uint64_t after, uint32_t limit, bool tail) {
    StructuredLogRange r;
    r.after_sequence = after;
    r.limit = limit;
    r.tail = tail;
    return r;
  };
  {
    auto hub = NewHub();
    auto v = hub->OpenView(nullptr, nullptr);
    EmitN(*hub, 25);
    const Case cases[] = {
        {"tail 10", range(0, 10, true), Iota(16, 25), 15},
        {"head 10", range(0, 10, false), Iota(1, 10), 0},
        {"no limit", range(0, 0, true), Iota(1, 25), 0},
        {"limit above count", range(0, 30, true), Iota(1, 25), 0},
        {"after 20 tail 3", range(20, 3, true), Iota(23, 25), 22},
        {"after past the end", range(30, 0, false), {}, 25},
    };
    for (const Case& c : cases) {
      auto st = hub->Snapshot(nullptr, &c.range);
      EXPECT_EQ(Seqs(st), c.want) << c.name;
      EXPECT_EQ(st.dropped_event_count, c.dropped) << c.name;
      ASSERT_TRUE(st.range) << c.name;
      EXPECT_TRUE(st.range->EqualVT(c.range)) << c.name;
      EXPECT_FALSE(st.filter) << c.name;
      EXPECT_FALSE(st.closed) << c.name;
    }
  }
  {
    // Retained events 35 to 50.
    auto hub = NewHub({WithRetainedEventLimit(16)});
    auto v = hub->OpenView(nullptr, nullptr);
    EmitN(*hub, 50);
    StructuredLogRange r = range(40, 0, false);
    auto st = hub->Snapshot(nullptr, &r);
    EXPECT_EQ(Seqs(st), Iota(41, 50));
    EXPECT_EQ(st.dropped_event_count, 6u);
  }
}

TEST(Hub, FilterMatching) {
  auto with_key = Ev("p", STRUCTURED_LOG_LEVEL_INFO, "x", {{"k", "v"}});
  auto without_key = Ev("p", STRUCTURED_LOG_LEVEL_INFO, "x");
  auto disk_msg = Ev("p", STRUCTURED_LOG_LEVEL_INFO, "disk full");
  auto disk_val = Ev("p", STRUCTURED_LOG_LEVEL_INFO, "x", {{"volume", "DISKS"}});
  auto disk_key = Ev("p", STRUCTURED_LOG_LEVEL_INFO, "x", {{"DiskName", "c"}});
  auto disk_plugin = Ev("disk-plugin", STRUCTURED_LOG_LEVEL_INFO, "x");
  disk_plugin.instance_key = "disk";
  auto umlaut = Ev("p", STRUCTURED_LOG_LEVEL_INFO, "ÄRGER mit ΣΊΣΥΦΟΣ");
  auto other = Ev("q", STRUCTURED_LOG_LEVEL_INFO, "x");
  other.instance_key = "i2";
  other.stream = STRUCTURED_LOG_STREAM_STDERR;

  StructuredLogFilter warn;
  warn.min_level = STRUCTURED_LOG_LEVEL_WARN;
  StructuredLogFilter empty_value;
  empty_value.fields["k"] = "";
  StructuredLogFilter value;
  value.fields["k"] = "v";
  StructuredLogFilter disk;
  disk.search_text = "Disk";
  StructuredLogFilter unicode;
  unicode.search_text = "ärger MIT σίσυφοσ";
  StructuredLogFilter ids;
  ids.plugin_ids = {"p", "q"};
  ids.instance_keys = {"i2"};
  StructuredLogFilter streams;
  streams.streams = {STRUCTURED_LOG_STREAM_STDOUT, STRUCTURED_LOG_STREAM_STDERR};

  struct Case {
    const char* name;
    const StructuredLogFilter* filter;
    const StructuredLogEvent* event;
    bool want;
  };
  auto lvl = [](StructuredLogLevel l) { return Ev("p", l, "x"); };
  const auto unspecified = lvl(STRUCTURED_LOG_LEVEL_UNSPECIFIED), info = lvl(STRUCTURED_LOG_LEVEL_INFO),
             w = lvl(STRUCTURED_LOG_LEVEL_WARN), e = lvl(STRUCTURED_LOG_LEVEL_ERROR),
             f = lvl(STRUCTURED_LOG_LEVEL_FATAL);
  const Case cases[] = {
      {"no filter", nullptr, &unspecified, true},
      {"warn passes warn", &warn, &w, true},
      {"warn passes error", &warn, &e, true},
      {"warn passes fatal", &warn, &f, true},
      {"warn rejects info", &warn, &info, false},
      {"warn rejects unspecified", &warn, &unspecified, false},
      {"empty value, key missing", &empty_value, &without_key, true},
      {"empty value, key set", &empty_value, &with_key, false},
      {"value, key missing", &value, &without_key, false},
      {"value, key set", &value, &with_key, true},
      {"search message", &disk, &disk_msg, true},
      {"search field value", &disk, &disk_val, true},
      {"search field key", &disk, &disk_key, true},
      {"search skips identity", &disk, &disk_plugin, false},
      {"search unicode case", &unicode, &umlaut, true},
      {"ids and keys", &ids, &other, true},
      {"instance key missing", &ids, &with_key, false},
      {"streams", &streams, &other, true},
      {"streams reject logger", &streams, &info, false},
  };
  for (const Case& c : cases) EXPECT_EQ(MatchesFilter(c.filter, *c.event), c.want) << c.name;

  // The hub applies the filter to its window and keeps a copy of it in the state.
  auto hub = NewHub();
  auto v = hub->OpenView(nullptr, nullptr);
  for (const auto* ev : {&disk_msg, &without_key, &disk_val, &disk_plugin}) ASSERT_TRUE(hub->Emit(ev));
  auto st = hub->Snapshot(&disk, nullptr);
  EXPECT_EQ(Seqs(st), (std::vector<uint64_t>{1, 3}));
  ASSERT_TRUE(st.filter);
  EXPECT_TRUE(st.filter->EqualVT(disk));
}

TEST(Hub, FollowersAreWokenByMatchingEventsOnly) {
  auto hub = NewHub();
  StructuredLogFilter only_q;
  only_q.plugin_ids = {"q"};
  StructuredLogRange follow;
  follow.follow = true;
  auto follower = hub->OpenView(&only_q, &follow);
  auto still = hub->OpenView(nullptr, nullptr);
  EXPECT_EQ(hub->FollowViewCountForTest(), 1u);

  StructuredLogEvent p = Ev("p", STRUCTURED_LOG_LEVEL_INFO, "x");
  StructuredLogEvent q = Ev("q", STRUCTURED_LOG_LEVEL_INFO, "x");
  ASSERT_TRUE(hub->Emit(&p));
  EXPECT_FALSE(Pending(*follower));
  EXPECT_FALSE(Pending(*still));

  // A reader waiting on the mailbox is woken by a matching event.
  std::atomic<bool> woke{false};
  std::thread reader([&] {
    auto got = follower->Updates().Recv(Background());
    woke = got.has_value() && got->has_value();
  });
  ASSERT_TRUE(hub->Emit(&q));
  reader.join();
  EXPECT_TRUE(woke);
  EXPECT_EQ(Seqs(follower->Snapshot()), std::vector<uint64_t>{2});
  EXPECT_FALSE(Pending(*still));
  EXPECT_TRUE(still->Snapshot().events.empty());

  // Two notices before the reader looks leave one.
  ASSERT_TRUE(hub->Emit(&q));
  ASSERT_TRUE(hub->Emit(&q));
  EXPECT_TRUE(Pending(*follower));
  EXPECT_FALSE(Pending(*follower));
  EXPECT_EQ(Seqs(follower->Snapshot()), (std::vector<uint64_t>{2, 3, 4}));

  // Switching following off and on through Set.
  auto st = follower->Set(&only_q, nullptr);
  EXPECT_EQ(hub->FollowViewCountForTest(), 0u);
  EXPECT_EQ(Seqs(st), (std::vector<uint64_t>{2, 3, 4}));
  EXPECT_TRUE(Pending(*follower));  // Set notifies
  ASSERT_TRUE(hub->Emit(&q));
  EXPECT_FALSE(Pending(*follower));
  EXPECT_EQ(follower->Snapshot().events.size(), 3u);
  follower->Set(nullptr, &follow);
  EXPECT_EQ(hub->FollowViewCountForTest(), 1u);
  EXPECT_EQ(follower->Snapshot().events.size(), 5u);

  // Release closes the mailbox: waits end at once, the last state stays.
  follower->Release();
  follower->Release();
  EXPECT_EQ(hub->FollowViewCountForTest(), 0u);
  bool closed = false;
  while (follower->Updates().TryRecv(&closed)) {
  }
  EXPECT_TRUE(closed);
  auto after = follower->Updates().Recv(Background());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->has_value());
  ASSERT_TRUE(hub->Emit(&q));
  EXPECT_EQ(follower->Snapshot().events.size(), 5u);
  // Set on a released view answers the window but does not follow.
  auto re = follower->Set(nullptr, nullptr);
  EXPECT_EQ(re.events.size(), 6u);
  follower->Set(nullptr, &follow);
  EXPECT_EQ(hub->FollowViewCountForTest(), 0u);
}

TEST(Hub, FollowerEndedByItsContext) {
  auto hub = NewHub();
  StructuredLogRange follow;
  follow.follow = true;
  auto v = hub->OpenView(nullptr, &follow);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  std::atomic<bool> ended{false};
  std::thread reader([&, ctx = ctx] {
    auto got = v->Updates().Recv(ctx);
    ended = !got && base::errors::Is(got.error(), base::context::Canceled());
  });
  cancel();
  reader.join();
  EXPECT_TRUE(ended);
}

TEST(Hub, FollowerThatFallsBehindSeesTheWindow) {
  auto hub = NewHub();
  StructuredLogRange follow;
  follow.follow = true;
  auto v = hub->OpenView(nullptr, &follow);
  EmitN(*hub, 1500);
  // One notice for all of them; the state is the window as it is now.
  EXPECT_TRUE(Pending(*v));
  EXPECT_FALSE(Pending(*v));
  auto st = v->Snapshot();
  EXPECT_EQ(Seqs(st), Iota(501, 1500));
  EXPECT_EQ(st.dropped_event_count, 0u);
  // A reader that resumes after what it saw last counts the retained events it already has.
  StructuredLogRange resume;
  resume.follow = true;
  resume.after_sequence = 1200;
  st = v->Set(nullptr, &resume);
  EXPECT_EQ(Seqs(st), Iota(1201, 1500));
  EXPECT_EQ(st.dropped_event_count, 700u);
}

TEST(Hub, WithoutRetentionFollowersAreAppendedTo) {
  auto hub = NewHub({WithRetainedEventLimit(0)});
  StructuredLogRange tail3;
  tail3.follow = true;
  tail3.limit = 3;
  tail3.tail = true;
  StructuredLogRange head2;
  head2.follow = true;
  head2.limit = 2;
  StructuredLogRange after;
  after.follow = true;
  after.after_sequence = 4;
  auto t = hub->OpenView(nullptr, &tail3);
  auto h = hub->OpenView(nullptr, &head2);
  auto a = hub->OpenView(nullptr, &after);
  auto plain = hub->OpenView(nullptr, nullptr);
  EmitN(*hub, 6);
  EXPECT_EQ(hub->RetainedCountForTest(), 0u);
  EXPECT_TRUE(hub->Snapshot(nullptr, nullptr).events.empty());
  auto ts = t->Snapshot();
  EXPECT_EQ(Seqs(ts), Iota(4, 6));
  EXPECT_EQ(ts.dropped_event_count, 3u);
  EXPECT_EQ(Seqs(h->Snapshot()), Iota(1, 2));
  EXPECT_EQ(h->Snapshot().dropped_event_count, 0u);
  EXPECT_EQ(Seqs(a->Snapshot()), Iota(5, 6));
  EXPECT_TRUE(plain->Snapshot().events.empty());
  // The head view was notified for its two events only; events past its limit wake nobody.
  EXPECT_TRUE(Pending(*h));
  StructuredLogEvent e;
  ASSERT_TRUE(hub->Emit(&e));
  EXPECT_FALSE(Pending(*h));
  EXPECT_TRUE(Pending(*t));
  // Set rebuilds from the empty window.
  EXPECT_TRUE(t->Set(nullptr, &tail3).events.empty());
}

TEST(Hub, WindowAndFollowersAreBoundedInBytes) {
  const size_t budget = 64 * 1024;
  StructuredLogEvent big = Ev("p", STRUCTURED_LOG_LEVEL_INFO, std::string(10 * 1024, 'x'));
  {
    auto hub = NewHub({WithRetainedByteLimit(budget)});
    auto v = hub->OpenView(nullptr, nullptr);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(hub->Emit(&big));
    auto st = hub->Snapshot(nullptr, nullptr);
    EXPECT_EQ(st.events.size(), 6u);  // six of about 10 KiB fit in 64 KiB
    EXPECT_EQ(st.events.back()->sequence, 100u);
    // An event larger than the whole budget is numbered but never retained.
    StructuredLogEvent huge = Ev("p", STRUCTURED_LOG_LEVEL_INFO, std::string(budget, 'y'));
    auto r = hub->Emit(&huge);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->sequence, 101u);
    EXPECT_EQ(hub->Snapshot(nullptr, nullptr).events.back()->sequence, 100u);
  }
  {
    auto hub = NewHub({WithRetainedEventLimit(0), WithRetainedByteLimit(budget)});
    StructuredLogRange follow;
    follow.follow = true;
    auto v = hub->OpenView(nullptr, &follow);
    for (int i = 0; i < 100; ++i) ASSERT_TRUE(hub->Emit(&big));
    auto st = v->Snapshot();
    EXPECT_EQ(st.events.size(), 6u);
    EXPECT_EQ(st.dropped_event_count, 94u);
    EXPECT_EQ(st.events.back()->sequence, 100u);
  }
}

// The hub against a plain model: every emitted event is kept with the sequence it got, the
// window is the last `limit` events emitted while a view was open, and each view's state is
// rebuilt from it by the obvious rules.
struct HubModel {
  uint32_t limit;
  uint64_t next = 0;
  std::vector<StructuredLogEvent> window;
  struct ModelView {
    std::optional<StructuredLogFilter> filter;
    std::optional<StructuredLogRange> range;
    std::vector<uint64_t> seqs;
    uint64_t dropped = 0;
    bool open = true;
    bool notified = false;
  };
  std::vector<ModelView> views;

  size_t OpenCount() const {
    size_t n = 0;
    for (const auto& v : views) n += v.open;
    return n;
  }
  void Build(const std::optional<StructuredLogFilter>& f, const std::optional<StructuredLogRange>& r,
             std::vector<uint64_t>& seqs, uint64_t& dropped) const {
    seqs.clear();
    dropped = 0;
    for (const auto& e : window) {
      if (!MatchesFilter(f ? &*f : nullptr, e)) continue;
      if (r && r->after_sequence != 0 && e.sequence <= r->after_sequence) {
        ++dropped;
        continue;
      }
      seqs.push_back(e.sequence);
    }
    if (r && r->limit != 0 && seqs.size() > r->limit) {
      if (r->tail) {
        dropped += seqs.size() - r->limit;
        seqs.erase(seqs.begin(), seqs.end() - r->limit);
      } else {
        seqs.resize(r->limit);
      }
    }
  }
  uint64_t Emit(StructuredLogEvent e) {
    e.sequence = ++next;
    if (OpenCount() > 0) {
      window.push_back(e);
      if (window.size() > limit) window.erase(window.begin());
    }
    for (auto& v : views) {
      if (v.open && v.range && v.range->follow && MatchesFilter(v.filter ? &*v.filter : nullptr, e)) {
        Build(v.filter, v.range, v.seqs, v.dropped);
        v.notified = true;
      }
    }
    return e.sequence;
  }
  void Release(size_t i) {
    if (!views[i].open) return;
    views[i].open = false;
    if (OpenCount() == 0) window.clear();
  }
};

TEST(Hub, RandomizedAgainstModel) {
  const int rounds = std::getenv("OST_HUB_MODEL_ROUNDS") ? std::atoi(std::getenv("OST_HUB_MODEL_ROUNDS")) : 20;
  for (int round = 0; round < rounds; ++round) {
    std::mt19937 rng(1234 + round);
    auto pick = [&](int n) { return static_cast<int>(rng() % n); };
    const uint32_t limit = std::vector<uint32_t>{1, 3, 8, 20}[pick(4)];
    auto hub = NewHub({WithRetainedEventLimit(limit)});
    HubModel model{limit, 0, {}, {}};
    std::vector<std::shared_ptr<View>> views;
    const char* plugins[] = {"a", "b", "c"};
    auto random_filter = [&]() -> std::optional<StructuredLogFilter> {
      if (pick(3) == 0) return std::nullopt;
      StructuredLogFilter f;
      if (pick(2)) f.plugin_ids = {plugins[pick(3)]};
      if (pick(3) == 0) f.min_level = StructuredLogLevel(pick(7));
      if (pick(4) == 0) f.search_text = pick(2) ? "ERR" : "warn";
      if (pick(5) == 0) f.fields["n"] = pick(2) ? "1" : "";
      return f;
    };
    auto random_range = [&]() -> std::optional<StructuredLogRange> {
      if (pick(4) == 0) return std::nullopt;
      StructuredLogRange r;
      r.follow = pick(2);
      if (pick(2)) r.limit = pick(6);
      r.tail = pick(2);
      if (pick(3) == 0) r.after_sequence = model.next > 0 ? rng() % (model.next + 1) : 0;
      return r;
    };
    for (int step = 0; step < 300; ++step) {
      const int op = pick(10);
      if (op < 5) {
        StructuredLogEvent e = Ev(plugins[pick(3)], StructuredLogLevel(pick(7)),
                                  pick(2) ? "an error" : "a warning");
        if (pick(2)) e.fields["n"] = "1";
        auto r = hub->Emit(&e);
        ASSERT_TRUE(r);
        ASSERT_EQ(r->sequence, model.Emit(e));
      } else if (op == 5 || (op == 6 && views.empty())) {
        auto f = random_filter();
        auto r = random_range();
        views.push_back(hub->OpenView(f ? &*f : nullptr, r ? &*r : nullptr));
        HubModel::ModelView mv{f, r, {}, 0, true, false};
        model.views.push_back(mv);
        model.Build(f, r, model.views.back().seqs, model.views.back().dropped);
      } else if (op == 6) {
        const size_t i = pick(static_cast<int>(views.size()));
        auto f = random_filter();
        auto r = random_range();
        auto st = views[i]->Set(f ? &*f : nullptr, r ? &*r : nullptr);
        auto& mv = model.views[i];
        mv.filter = f;
        mv.range = r;
        std::vector<uint64_t> seqs;
        uint64_t dropped;
        model.Build(f, r, seqs, dropped);
        ASSERT_EQ(Seqs(st), seqs);
        ASSERT_EQ(st.dropped_event_count, dropped);
        mv.seqs = seqs;
        mv.dropped = dropped;
        mv.notified = mv.open;
      } else if (op == 7 && !views.empty()) {
        const size_t i = pick(static_cast<int>(views.size()));
        views[i]->Release();
        model.Release(i);
      } else {
        auto f = random_filter();
        auto r = random_range();
        std::vector<uint64_t> seqs;
        uint64_t dropped;
        model.Build(f, r, seqs, dropped);
        auto st = hub->Snapshot(f ? &*f : nullptr, r ? &*r : nullptr);
        ASSERT_EQ(Seqs(st), seqs);
        ASSERT_EQ(st.dropped_event_count, dropped);
      }
      // Every view's mailbox each step; the states of one view each step and of all every 16.
      const size_t look_at = views.empty() ? 0 : static_cast<size_t>(pick(static_cast<int>(views.size())));
      for (size_t i = 0; i < views.size(); ++i) {
        auto& mv = model.views[i];
        if (i == look_at || step % 16 == 0) {
          auto st = views[i]->Snapshot();
          ASSERT_EQ(Seqs(st), mv.seqs) << "round " << round << " step " << step << " view " << i;
          ASSERT_EQ(st.dropped_event_count, mv.dropped);
        }
        bool closed = false;
        const bool pending = views[i]->Updates().TryRecv(&closed).has_value();
        ASSERT_EQ(pending, mv.open && mv.notified) << "round " << round << " step " << step;
        if (!mv.open) {
          ASSERT_TRUE(closed);
        }
        mv.notified = false;
      }
      uint64_t following = 0;
      for (const auto& mv : model.views) following += mv.open && mv.range && mv.range->follow;
      ASSERT_EQ(hub->FollowViewCountForTest(), following);
      ASSERT_EQ(hub->RetainedCountForTest(), model.window.size());
    }
  }
}

TEST(Hub, ManyWritersAndFollowers) {
  constexpr int kWriters = 4, kPerWriter = 2000, kFollowers = 3;
  auto hub = NewHub({WithRetainedEventLimit(64)});
  auto keep_open = hub->OpenView(nullptr, nullptr);
  std::vector<std::shared_ptr<View>> followers;
  StructuredLogRange follow;
  follow.follow = true;
  follow.tail = true;
  follow.limit = 16;
  for (int i = 0; i < kFollowers; ++i) followers.push_back(hub->OpenView(nullptr, &follow));
  std::vector<std::thread> readers;
  std::atomic<int> bad{0};
  std::vector<uint64_t> last_seen(kFollowers, 0);
  for (int i = 0; i < kFollowers; ++i) {
    readers.emplace_back([&, i] {
      uint64_t last = 0;
      for (;;) {
        auto got = followers[i]->Updates().Recv(Background());
        if (!got || !got->has_value()) break;
        auto st = followers[i]->Snapshot();
        uint64_t prev = 0;
        for (const auto& e : st.events) {
          if (e->sequence <= prev) ++bad;
          prev = e->sequence;
        }
        if (prev < last) ++bad;  // a follower's newest event never goes back
        last = std::max(last, prev);
      }
      last_seen[i] = last;
    });
  }
  std::vector<std::thread> writers;
  std::vector<std::vector<uint64_t>> got(kWriters);
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      StructuredLogEvent e = Ev("w" + std::to_string(w), STRUCTURED_LOG_LEVEL_INFO, "x");
      for (int i = 0; i < kPerWriter; ++i) {
        auto r = hub->Emit(&e);
        if (r) got[w].push_back(r->sequence);
      }
    });
  }
  for (auto& t : writers) t.join();
  const auto final_state = followers[0]->Snapshot();
  for (auto& f : followers) f->Release();
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  std::set<uint64_t> all;
  for (const auto& g : got) all.insert(g.begin(), g.end());
  EXPECT_EQ(all.size(), size_t{kWriters * kPerWriter});
  EXPECT_EQ(*all.begin(), 1u);
  EXPECT_EQ(*all.rbegin(), uint64_t{kWriters * kPerWriter});
  ASSERT_FALSE(final_state.events.empty());
  EXPECT_EQ(final_state.events.back()->sequence, uint64_t{kWriters * kPerWriter});
  EXPECT_EQ(Seqs(hub->Snapshot(nullptr, nullptr)),
            Iota(kWriters * kPerWriter - 63, kWriters * kPerWriter));
}

}  // namespace
}  // namespace kiln::plugin::host::logs
