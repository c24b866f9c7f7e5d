// The controller end to end: a block world engine found on the bus, a file-system object in it,
// and handles that read and write it through world operations.
#include <gtest/gtest.h>

#include "bus/bus/inmem/inmem.h"
#include "db/block/transform/all/all.h"
#include "db/bucket/lookup/lookup_test_util.h"
#include "db/unixfs/block/tree_testing.h"
#include "db/unixfs/world/access/access.h"
#include "db/world/block/engine.h"
#include "db/world/engineworld.h"
#include "db/world/lookup.h"

namespace db::unixfs::world::access {
namespace {

namespace bd = bus::directive;
namespace wd = ::db::world;
using base::context::Background;

struct EngineOnBus {
  ::db::bucket::lookup::testing::TestBus tb;
  ::db::bucket::lookup::testing::TestBus::Buckets& bkt = tb.Add("w");
  std::shared_ptr<wd::block::Engine> engine;
  std::atomic<int> lookups{0};
  bd::ReleaseFn rel;
  bus::bus::BusPtr bus;

  EngineOnBus() {
    auto c = Cursor(nullptr);
    auto start = wd::block::BuildNewWorld(Background(), c, false, nullptr);
    EXPECT_TRUE(start) << start.error().Message();
    auto e = wd::block::Engine::New(Background(), Logger(), Cursor(&*start),
                                    wd::SchemaLookupOp(wd::NewSchema({UnixfsOpTypes()})), nullptr,
                                    false);
    EXPECT_TRUE(e) << e.error().Message();
    engine = std::dynamic_pointer_cast<wd::block::Engine>(*e);
    rel = *tb.h.c->AddHandler(bd::NewFuncHandler([this](const Context&, const bd::InstancePtr& inst)
                                                     -> Result<std::vector<bd::ResolverPtr>> {
      auto* l = dynamic_cast<const wd::LookupWorldEngine*>(inst->GetDirective().get());
      if (!l || l->LookupWorldEngineID() != "engine") return std::vector<bd::ResolverPtr>{};
      lookups++;
      wd::EnginePtr eng = engine;
      return std::vector<bd::ResolverPtr>{bd::NewValueResolver(eng)};
    }));
    bus = bus::bus::inmem::NewBusWithLogger(tb.h.c, bd::NewLogger(base::log::Level::kError));
    FsOp<FsInitOp> init;
    init.rec.object_key = "fs";
    init.rec.fs_type = FSType_FS_NODE;
    init.rec.timestamp = ::db::unixfs::block::testing::Ts(100);
    auto out =
        wd::NewEngineWorldState(engine, true)->ApplyWorldOp(Background(), &init, wd::PeerID());
    EXPECT_FALSE(out.err) << out.err.Message();
  }
  ~EngineOnBus() {
    rel();
    engine->Close();
  }

  ::db::bucket::lookup::Cursor Cursor(const wd::ObjectRef* at) {
    wd::ObjectRef r;
    if (at) r = *at;
    r.bucket_id = "w";
    auto c = ::db::bucket::lookup::BuildCursor(Background(), tb.Bus(), std::nullopt,
                                               ::db::block::transform::all::BuildFactorySet(), "",
                                               &r, nullptr);
    EXPECT_TRUE(c) << c.error().Message();
    return std::move(*c);
  }

  std::shared_ptr<Controller> Start(bool read_only) {
    Config conf;
    conf.fs_id = "fs/w";
    conf.engine_id = "engine";
    UnixfsRef ref;
    ref.object_key = "fs";
    conf.fs_ref = ref;
    conf.disable_watch_changes = read_only;
    auto built = NewFactory(bus)->Construct(Background(), std::make_shared<AccessConfig>(conf),
                                            bus::controller::ConstructOpts{});
    EXPECT_TRUE(built) << built.error().Message();
    return std::dynamic_pointer_cast<Controller>(*built);
  }
};

std::vector<std::string> Listing(const FSHandlePtr& h) {
  std::vector<std::string> out;
  EXPECT_FALSE(h->ReaddirAll(Background(), 0, [&](const auto& e) {
    out.push_back(e.GetName());
    return Error();
  }));
  return out;
}

TEST(WorldFsAccessEngine, UsersShareOneOpeningAndWritesReachTheWorld) {
  EngineOnBus eb;
  auto ctrl = eb.Start(false);
  ASSERT_TRUE(ctrl);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto done = base::wait::WaitCh::Make();
  base::task::Start([&, c = ctx] {
    ctrl->Execute(c);
    done.Close();
  });
  EXPECT_EQ(eb.lookups, 0);

  auto [a, rel_a, err_a] = ctrl->AccessUnixFS(Background(), nullptr);
  ASSERT_FALSE(err_a) << err_a.Message();
  auto [b, rel_b, err_b] = ctrl->AccessUnixFS(Background(), nullptr);
  ASSERT_FALSE(err_b) << err_b.Message();
  EXPECT_EQ(eb.lookups, 1);
  EXPECT_NE(a, b);

  ::db::unixfs::block::NodeTypeOf file(::db::unixfs::block::NodeType_FILE);
  ASSERT_FALSE(a->Mknod(Background(), true, {"f"}, file, 0644, std::nullopt));
  // Visible through the other user's handle and stored in the world.
  EXPECT_EQ(Listing(b), (std::vector<std::string>{"f"}));
  auto ws = wd::NewEngineWorldState(eb.engine, false);
  auto os = wd::MustGetObject(Background(), *ws, "fs");
  ASSERT_TRUE(os);
  EXPECT_GT((*os)->GetRootRef(Background())->rev, 1u);

  rel_a();
  EXPECT_EQ(Listing(b), (std::vector<std::string>{"f"}));  // the other user is unaffected
  rel_b();
  auto [c, rel_c, err_c] = ctrl->AccessUnixFS(Background(), nullptr);
  ASSERT_FALSE(err_c);
  EXPECT_EQ(eb.lookups, 1);  // kept open while unreferenced
  rel_c();
  cancel();
  done.Wait();
}

TEST(WorldFsAccessEngine, ReadOnlyOpeningsRefuseChanges) {
  EngineOnBus eb;
  auto ctrl = eb.Start(true);
  ASSERT_TRUE(ctrl);
  auto [ctx, cancel] = base::context::WithCancel(Background());
  auto done = base::wait::WaitCh::Make();
  base::task::Start([&, c = ctx] {
    ctrl->Execute(c);
    done.Close();
  });
  auto [h, rel, err] = ctrl->AccessUnixFS(Background(), nullptr);
  ASSERT_FALSE(err) << err.Message();
  ::db::unixfs::block::NodeTypeOf file(::db::unixfs::block::NodeType_FILE);
  Error e = h->Mknod(Background(), true, {"f"}, file, 0644, std::nullopt);
  ASSERT_TRUE(e);
  EXPECT_EQ(std::string(e.Message()), "read-only fs");
  rel();
  cancel();
  done.Wait();
}

}  // namespace
}  // namespace db::unixfs::world::access
