// A memory bus for volume tests, and a handler that answers LookupVolume for one volume.
#pragma once

#include <memory>
#include <vector>

#include "base/log/log.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "bus/directive/handlers.h"
#include "db/volume/volume.h"

namespace db::volume::testing {

struct TestBus {
  bus::bus::BusPtr b;
  TestBus() {
    auto le = bus::directive::NewLogger(base::log::Level::kError);
    b = bus::bus::inmem::NewBusWithLogger(
        bus::directive::controller::NewController(base::context::Background(), le), le);
  }
  ~TestBus() {
    b->Close();
    for (const auto& inst : b->GetDirectives()) inst->Close();
  }
};

class VolumeHandler final : public bus::directive::DirectiveHandler {
 public:
  explicit VolumeHandler(VolumePtr vol) : vol_(std::move(vol)) {}
  base::errors::Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const base::context::Context&, const bus::directive::InstancePtr& inst) override {
    auto* dir = dynamic_cast<const LookupVolume*>(inst->GetDirective().get());
    if (!dir || dir->LookupVolumeID() != vol_->GetID()) {
      return std::vector<bus::directive::ResolverPtr>{};
    }
    return std::vector<bus::directive::ResolverPtr>{
        bus::directive::NewValueResolverOf({bus::directive::MakeValue(vol_)})};
  }

 private:
  VolumePtr vol_;
};

}  // namespace db::volume::testing
