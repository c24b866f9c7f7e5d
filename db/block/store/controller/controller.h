// The block-store controller: owns one lazily built block store and offers it on the bus, as the
// value of LookupBlockStore for its block-store ids and, block by block, as the answer to
// LookupBlockFromNetwork for its bucket ids.
//
//   auto ctrl = NewController(le, info, builder, {"entrypoint"}, /*resolve_on_start=*/false,
//                             /*skip_not_found=*/true, /*verbose=*/false, {});
//   bus->AddController(ctx, ctrl, nullptr);
#pragma once

#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/log/log.h"
#include "bus/controller/controller.h"
#include "db/block/store/store.h"
#include "util/ccontainer/ccontainer.h"
#include "util/refcount/refcount.h"

namespace db::block::store::controller {

// Builds the store; calls released when the store it gave has become unusable. The release
// function may be empty.
using StoreBuilder = std::function<std::tuple<NamedStorePtr, util::refcount::ReleaseFn, Error>(
    const Context& ctx, util::refcount::ReleaseFn released)>;

// The builder with every store it makes wrapped in a logging store.
StoreBuilder WrapVerboseBlockStoreBuilder(base::log::Logger le, StoreBuilder builder);

class Controller final : public bus::controller::Controller {
 public:
  Controller(base::log::Logger le, std::optional<bus::controller::Info> info, StoreBuilder builder,
             std::vector<std::string> block_store_ids, bool resolve_on_start, bool skip_not_found,
             bool verbose, std::vector<std::string> bucket_ids);

  Error Close() override;
  Error Execute(const Context& ctx) override;
  bus::controller::Info GetControllerInfo() const override;
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;

  // Waits for the store; the caller releases the reference when done.
  Result<std::pair<NamedStorePtr, util::refcount::RefPtr<NamedStorePtr>>> WaitBlockStore(
      const Context& ctx);
  // A reference and a promise of the store, without waiting.
  std::pair<std::shared_ptr<util::promise::PromiseLike<NamedStorePtr>>,
            util::refcount::RefPtr<NamedStorePtr>>
  AddBlockStoreRef();
  // The store held now, without taking a reference; null when none is built.
  StorePtr GetHeldStore() const;

 private:
  std::optional<bus::controller::Info> info_;
  std::shared_ptr<util::ccontainer::CContainer<NamedStorePtr>> store_ctr_;
  std::shared_ptr<util::ccontainer::CContainer<Error>> err_ctr_;
  std::shared_ptr<util::refcount::RefCount<NamedStorePtr>> rc_;
  util::refcount::RefPtr<NamedStorePtr> start_ref_;
  std::vector<std::string> block_store_ids_;
  std::vector<std::string> bucket_ids_;
  bool skip_not_found_;
  bool verbose_;
};

std::shared_ptr<Controller> NewController(base::log::Logger le,
                                          std::optional<bus::controller::Info> info,
                                          StoreBuilder builder,
                                          std::vector<std::string> block_store_ids,
                                          bool resolve_on_start, bool skip_not_found, bool verbose,
                                          std::vector<std::string> bucket_ids);

}  // namespace db::block::store::controller
