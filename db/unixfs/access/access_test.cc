#include "db/unixfs/access/access.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "db/unixfs/errors/errors.h"
#include "db/unixfs/handle_testing.h"

namespace db::unixfs::access {
namespace {

namespace ue = unixfs::errors;
namespace bd = bus::directive;
using testing::At;
using testing::Bytes;

const NodeTypeFlags kFile(false, true, false);

bus::bus::BusPtr NewBus() {
  auto le = bd::NewLogger(base::log::Level::kError);
  return bus::bus::inmem::NewBusWithLogger(
      bd::controller::NewController(base::context::Background(), le), le);
}

void CloseBus(const bus::bus::BusPtr& b) {
  b->Close();
  for (const auto& inst : b->GetDirectives()) inst->Close();
}

bus::controller::Info Info(std::string id) {
  bus::controller::Info info;
  info.id = std::move(id);
  return info;
}

// A source tree holding one file "name" with the given content.
struct Source : testing::HandleFixture {
  explicit Source(std::string_view content) {
    EXPECT_FALSE(root->Mknod(ctx, false, {"name"}, kFile, 0644, At(1)));
    auto f = Open("name");
    EXPECT_FALSE(f->WriteAt(ctx, 0, Bytes(content), At(2)));
    EXPECT_FALSE(f->Sync(ctx));
    f->Release();
  }
};

// The content of "name" read through a cursor.
std::string ReadName(const Context& ctx, const FSCursorPtr& cursor) {
  auto h = NewFSHandle(cursor);
  auto f = h->Lookup(ctx, "name");
  if (!f) return "error: " + f.error().Message();
  std::vector<uint8_t> buf(64);
  auto [n, err] = (*f)->ReadAt(ctx, 0, buf);
  (*f)->Release();
  h->Release();
  return std::string(buf.begin(), buf.begin() + std::max<int64_t>(n, 0));
}

TEST(UnixFSAccess, DirectiveAndBusLookups) {
  auto d = NewAccessUnixFS("a");
  EXPECT_EQ(d->GetName(), "AccessUnixFS");
  EXPECT_EQ(NewAccessUnixFS("")->Validate(), ue::ErrEmptyUnixFSID());
  EXPECT_FALSE(d->Validate());
  EXPECT_TRUE(d->IsEquivalent(*NewAccessUnixFS("a")));
  EXPECT_FALSE(d->IsEquivalent(*NewAccessUnixFS("A")));
  EXPECT_FALSE(d->Superceeds(*NewAccessUnixFS("a")));
  EXPECT_EQ(d->GetDebugVals(), (bd::DebugValues{{"unixfs-id", {"a"}}}));

  Source src("served");
  auto b = NewBus();
  Context ctx;
  auto [none, ref, err] = ExAccessUnixFS(ctx, *b, "a", true, nullptr);
  EXPECT_FALSE(none);
  EXPECT_FALSE(ref);
  EXPECT_FALSE(err);
  auto via = NewAccessUnixFSViaBusFunc(b, "a", true);
  EXPECT_EQ(std::get<2>(via(ctx, nullptr)), ue::ErrFSNotFound());

  auto ctrl = NewController(Info("unixfs/a"), {"a"}, NewAccessUnixFSFunc(src.root));
  auto remove = b->AddController(ctx, ctrl, nullptr);
  ASSERT_TRUE(remove);
  EXPECT_EQ(std::get<2>(NewAccessUnixFSViaBusFunc(b, "A", true)(ctx, nullptr)),
            ue::ErrFSNotFound());

  int released = 0;
  auto [h, release, herr] = via(ctx, [&] { ++released; });
  ASSERT_FALSE(herr) << herr.Message();
  EXPECT_EQ(src.Read(h->Lookup(ctx, "name").value()), "served");
  // While a handle is held, a second call shares the instance.
  auto [h2, release2, herr2] = via(ctx, nullptr);
  ASSERT_FALSE(herr2);
  EXPECT_EQ(b->GetDirectives().size(), 1u);
  release2();
  release();
  EXPECT_GE(released, 1);  // the clone's release, and the value's disposal, both notify

  auto unset = NewController(Info("unixfs/b"), {"b"}, nullptr);
  auto remove_b = b->AddController(ctx, unset, nullptr);
  EXPECT_EQ(std::get<2>(NewAccessUnixFSViaBusFunc(b, "b", true)(ctx, nullptr)).Message(),
            "access unixfs callback is unset");
  (*remove_b)();
  (*remove)();
  CloseBus(b);
}

TEST(UnixFSAccess, ABlockedRotatingAccessWaitsForTheContext) {
  RotatingAccess rot;
  auto [ctx, cancel] = base::context::WithCancel(Context());
  Error got;
  std::thread caller([&, ctx = ctx] { got = std::get<2>(rot.Access(ctx, nullptr)); });
  cancel();
  caller.join();
  EXPECT_EQ(got, base::context::Canceled());
}

TEST(UnixFSAccess, CursorGetterFollowsTheRotatingSource) {
  Source one("one"), two("two");
  RotatingAccess rot;
  auto getter = NewAccessUnixFSFuncFSCursorGetter(rot.Func());
  Context ctx;

  // A getter waiting on the blocked source gets the first real one.
  Result<FSCursorPtr> first = base::errors::Fail(ue::ErrUnknown());
  std::thread waiter([&] { first = getter(ctx); });
  rot.SetCurrent(NewAccessUnixFSFunc(one.root));
  waiter.join();
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_FALSE((*first)->CheckReleased());
  EXPECT_EQ(ReadName(ctx, getter(ctx).value()), "one");  // a tree over a cursor owns it

  rot.SetCurrent(NewAccessUnixFSFunc(two.root));
  EXPECT_TRUE((*first)->CheckReleased());
  auto second = getter(ctx);
  ASSERT_TRUE(second);
  EXPECT_EQ(ReadName(ctx, *second), "two");

  // The proxy cursor opens the current source at each request.
  auto proxy = NewFSCursor(rot.Func());
  auto p = proxy->GetProxyCursor(ctx);
  ASSERT_TRUE(p);
  EXPECT_EQ(ReadName(ctx, *p), "two");

  // A failing source that is not swapped fails at once.
  RotatingAccess failing;
  failing.SetCurrent([](const Context&, ReleaseFn) -> std::tuple<FSHandlePtr, ReleaseFn, Error> {
    return {nullptr, nullptr, ue::ErrNotExist()};
  });
  EXPECT_EQ(NewAccessUnixFSFuncFSCursorGetter(failing.Func())(ctx).error(), ue::ErrNotExist());
  EXPECT_EQ(NewAccessUnixFSFuncFSCursorGetter(nullptr)(ctx).error().Message(),
            "unixfs access func is nil");
  (*second)->Release();
  (*p)->Release();
  rot.SetBlocked();
}

TEST(UnixFSAccess, RandomizedSwapsCallEachCallbackOnceAtTheNextSwap) {
  // Model: an access's callback runs once at the first swap after it, and once when its clone is
  // released (the handle-backed source notifies too), and at no other time.
  Source src("x");
  std::mt19937 rng(11);
  for (int round = 0; round < 20; ++round) {
    RotatingAccess rot;
    rot.SetCurrent(NewAccessUnixFSFunc(src.root));
    std::vector<int> calls, want;
    std::vector<size_t> pending;  // accesses since the last swap
    std::vector<std::pair<size_t, ReleaseFn>> held;
    for (int step = 0; step < 40; ++step) {
      switch (rng() % 4) {
        case 0:
        case 1: {
          size_t id = calls.size();
          calls.push_back(0);
          want.push_back(0);
          auto* counts = &calls;
          auto [h, rel, err] = rot.Access(src.ctx, [counts, id] { ++(*counts)[id]; });
          ASSERT_FALSE(err);
          held.emplace_back(id, rel);
          pending.push_back(id);
          break;
        }
        case 2:
          rot.SetCurrent(NewAccessUnixFSFunc(src.root));
          for (size_t id : pending) ++want[id];
          pending.clear();
          break;
        case 3:
          if (!held.empty()) {
            size_t i = rng() % held.size();
            held[i].second();
            held[i].second();  // a second release does nothing more
            ++want[held[i].first];
            held.erase(held.begin() + static_cast<std::ptrdiff_t>(i));
          }
          break;
      }
      ASSERT_EQ(calls, want) << "round " << round << " step " << step;
    }
    for (auto& [id, r] : held) r();
    rot.SetBlocked();
  }
}

}  // namespace
}  // namespace db::unixfs::access
