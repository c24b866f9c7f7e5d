#include "kiln/plugin/activation.h"

#include <gtest/gtest.h>

#include "rpc/vrpc/server.h"

namespace kiln::plugin {
namespace {

using base::context::Background;

// A plugin whose Check, Activate and Prepare answer with the configured errors; a service left
// out is not served at all.
class FakeActivation final : public VRPCActivationServer, public VRPCUpdateGuardServer {
 public:
  Result<CheckActivationResponse> Check(const Context&, const CheckActivationRequest&) override {
    ++checks;
    if (check_err) return base::errors::Fail(check_err);
    return CheckActivationResponse();
  }
  Result<ActivatePluginResponse> Activate(const Context&, const ActivatePluginRequest&) override {
    ++activates;
    if (activate_err) return base::errors::Fail(activate_err);
    return ActivatePluginResponse();
  }
  Result<PrepareUpdateResponse> Prepare(const Context&, const PrepareUpdateRequest&) override {
    if (prepare_err) return base::errors::Fail(prepare_err);
    return PrepareUpdateResponse();
  }
  Error check_err, activate_err, prepare_err;
  int checks = 0, activates = 0;
};

RunningPluginPtr Serve(std::shared_ptr<FakeActivation> impl, bool activation, bool guard) {
  auto mux = rpc::vrpc::NewMux();
  if (activation) {
    EXPECT_FALSE(VRPCRegisterActivation(*mux, impl));
  }
  if (guard) {
    EXPECT_FALSE(VRPCRegisterUpdateGuard(*mux, impl));
  }
  return NewRunningPlugin(rpc::vrpc::NewClient(rpc::vrpc::NewServerPipe(rpc::vrpc::NewServer(mux))));
}

TEST(Activation, CheckChoosesTheMode) {
  struct Case {
    const char* name;
    bool served;
    std::string err;  // the plugin's answer; empty: success
    std::string want; // "handover", "replace" or the error
  } cases[] = {
      {"agrees", true, "", "handover"},
      {"not served", false, "", "replace"},
      {"unimplemented text", true, "unimplemented", "replace"},
      {"script not found", true, "not found: kiln.plugin.Activation/Check", "replace"},
      {"script not found of another method", true, "not found: kiln.plugin.Activation/Activate",
       "not found: kiln.plugin.Activation/Activate"},
      {"refuses", true, "busy", "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto impl = std::make_shared<FakeActivation>();
    if (!c.err.empty()) impl->check_err = base::errors::New(c.err);
    auto got = CheckActivation(Background(), *Serve(impl, c.served, false));
    std::string text = !got ? got.error().Message()
                            : (*got == StartMode::kHandover ? "handover" : "replace");
    EXPECT_EQ(text, c.want);
  }
}

TEST(Activation, ActivateAndPrepareFailOnEveryError) {
  auto impl = std::make_shared<FakeActivation>();
  auto both = Serve(impl, true, true);
  EXPECT_FALSE(ActivatePlugin(Background(), *both));
  EXPECT_FALSE(PrepareUpdate(Background(), *both));
  impl->activate_err = base::errors::New("not now");
  EXPECT_EQ(ActivatePlugin(Background(), *both).Message(), "not now");
  auto none = Serve(impl, false, false);
  EXPECT_EQ(ActivatePlugin(Background(), *none).Message(), "unimplemented");
  EXPECT_EQ(PrepareUpdate(Background(), *none).Message(), "unimplemented");
  EXPECT_EQ(CheckActivationRequest().MarshalVT(), "");
  EXPECT_EQ(PrepareUpdateResponse().String(), "PrepareUpdateResponse {}");
}

}  // namespace
}  // namespace kiln::plugin
