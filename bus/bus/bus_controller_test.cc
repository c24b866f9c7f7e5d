#include "bus/bus/bus_controller.h"

#include <gtest/gtest.h>

#include "bus/controller/testing/testing.h"

namespace bus::bus {
namespace {

using base::context::Background;
using controller::testing::Config;

struct OtherConfig final : config::RecordConfig<OtherConfig, controller::testing::TestConfig> {
  std::string GetConfigID() const override { return "test/other"; }
};

// Same id as Config, another type.
struct Impostor final : config::RecordConfig<Impostor, controller::testing::TestConfig> {
  std::string GetConfigID() const override { return controller::testing::kTestConfigID; }
};

TEST(BusFactory, ChecksTheConfigType) {
  auto f = NewBusControllerFactory<Config, controller::Controller>(
      nullptr, controller::testing::kTestConfigID, controller::testing::kTestConfigID,
      controller::MustParseVersion("0.0.1"), "test controller",
      [] { return std::make_shared<Config>(); },
      [](BusController<Config> base) -> Result<std::shared_ptr<controller::Controller>> {
        return std::make_shared<BusController<Config>>(std::move(base));
      });
  auto conf = std::make_shared<Config>("x");
  conf->rec.invalid = true;  // Construct does not validate
  auto built = f->Construct(Background(), conf, {});
  ASSERT_TRUE(built);
  auto info = (*built)->GetControllerInfo();
  EXPECT_EQ(info.String(),
            "Info {id: \"test/controller\" version: \"0.0.1\" description: \"test controller\"}");
  EXPECT_FALSE((*built)->Execute(Background()));
  EXPECT_TRUE((*built)->HandleDirective(Background(), nullptr)->empty());
  auto* base = dynamic_cast<BusController<Config>*>(built->get());
  ASSERT_NE(base, nullptr);
  EXPECT_EQ(base->GetConfig(), conf);

  auto other = f->Construct(Background(), std::make_shared<OtherConfig>(), {});
  EXPECT_EQ(other.error().Message(),
            "config has unexpected id: expected test/controller got test/other");
  auto impostor = f->Construct(Background(), std::make_shared<Impostor>(), {});
  ASSERT_FALSE(impostor);
  EXPECT_NE(impostor.error().Message().find("test/controller"), std::string::npos);
}

}  // namespace
}  // namespace bus::bus
