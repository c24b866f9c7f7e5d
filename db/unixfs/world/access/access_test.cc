#include "db/unixfs/world/access/access.h"

#include <gtest/gtest.h>

#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"

namespace db::unixfs::world::access {
namespace {

namespace bd = bus::directive;

std::string ConfigErr(const Error& e) { return e ? std::string(e.Message()) : "ok"; }

Config Valid() {
  Config c;
  c.fs_id = "fs/a";
  c.engine_id = "engine";
  UnixfsRef ref;
  ref.object_key = "obj";
  c.fs_ref = ref;
  return c;
}

TEST(WorldFsAccess, ConfigValidation) {
  struct Case {
    std::string name;
    std::function<void(Config&)> edit;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{
           {"valid", [](Config&) {}, "ok"},
           {"no fs id", [](Config& c) { c.fs_id.clear(); }, "empty unixfs id"},
           {"no engine", [](Config& c) { c.engine_id.clear(); }, "engine id cannot be empty"},
           {"no ref", [](Config& c) { c.fs_ref = nullptr; }, "fs_ref: object key cannot be empty"},
           {"bad kind", [](Config& c) { c.fs_ref->fs_type = static_cast<FSType>(9); },
            "fs_ref: 9: invalid fs type"},
           {"zero time passes", [](Config& c) { c.timestamp = proto::wkt::Timestamp{}; }, "ok"},
           {"bad time",
            [](Config& c) {
              proto::wkt::Timestamp t;
              t.seconds = 1;
              t.nanos = -5;
              c.timestamp = t;
            },
            "timestamp (seconds:1 nanos:-5) has out-of-range nanos"},
       }) {
    Config conf = Valid();
    c.edit(conf);
    EXPECT_EQ(ConfigErr(AccessConfig(conf).Validate()), c.want) << c.name;
  }
  Config bad_peer = Valid();
  bad_peer.peer_id = "not-a-peer-id";
  EXPECT_TRUE(AccessConfig(bad_peer).Validate());
  EXPECT_TRUE(ParsePeerID(Valid()));  // empty: no sender
}

TEST(WorldFsAccess, AnswersOnlyItsOwnIdAndOpensNothingUntilUsed) {
  auto le = bd::NewLogger(base::log::Level::kError);
  auto b = bus::bus::inmem::NewBusWithLogger(
      bd::controller::NewController(base::context::Background(), le), le);
  auto factory = NewFactory(b);
  EXPECT_EQ(factory->GetConfigID(), "mirel/unixfs/world/access");
  auto built =
      factory->Construct(base::context::Background(), std::make_shared<AccessConfig>(Valid()),
                         bus::controller::ConstructOpts{});
  ASSERT_TRUE(built) << built.error().Message();
  auto* ctrl = dynamic_cast<Controller*>(built->get());
  ASSERT_NE(ctrl, nullptr);
  EXPECT_EQ(ctrl->GetControllerInfo().id, "mirel/unixfs/world/access");
  EXPECT_TRUE(ctrl->ResolveAccessUnixFS(*::db::unixfs::access::NewAccessUnixFS("fs/a")));
  EXPECT_FALSE(ctrl->ResolveAccessUnixFS(*::db::unixfs::access::NewAccessUnixFS("fs/A")));
  EXPECT_FALSE(ctrl->ResolveAccessUnixFS(*::db::unixfs::access::NewAccessUnixFS("fs/b")));
  EXPECT_TRUE(b->GetDirectives().empty());  // no engine lookup before the first access
  b->Close();
}

}  // namespace
}  // namespace db::unixfs::world::access
