#include "db/block/store/controller/controller.h"

#include <algorithm>

#include "bus/directive/resolvers.h"
#include "db/block/store/vlogger/vlogger.h"
#include "db/dex/dex.h"
#include "util/refcount/refcount_access.h"

namespace db::block::store::controller {

namespace {

bool Contains(const std::vector<std::string>& ids, const std::string& id) {
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

// Answers one LookupBlockFromNetwork with the block read from the controller's store.
class NetworkLookupResolver final : public bus::directive::Resolver {
 public:
  NetworkLookupResolver(std::shared_ptr<util::refcount::RefCount<NamedStorePtr>> rc,
                        bool skip_not_found, dex::LookupBlockFromNetworkPtr d)
      : rc_(std::move(rc)), skip_not_found_(skip_not_found), d_(std::move(d)) {}

  Error Resolve(const Context& ctx, const bus::directive::ResolverHandlerPtr& h) override {
    auto [st, ref, err] = rc_->Wait(ctx);
    if (err) return err;
    static const BlockRef kEmpty;
    const BlockRef* want = d_->LookupBlockFromNetworkRef();
    auto val = dex::ReadLookupBlockFromNetworkValue(ctx, *st, want ? *want : kEmpty);
    if (!val) {
      ref->Release();
      return val.error();
    }
    h->ClearValues();
    if (!(*val)->GetData().empty() || !skip_not_found_) {
      h->AddValue(bus::directive::MakeValue(std::move(*val)));
    }
    ref->Release();
    return nullptr;
  }

 private:
  std::shared_ptr<util::refcount::RefCount<NamedStorePtr>> rc_;
  bool skip_not_found_;
  dex::LookupBlockFromNetworkPtr d_;
};

}  // namespace

StoreBuilder WrapVerboseBlockStoreBuilder(base::log::Logger le, StoreBuilder builder) {
  return [le = std::move(le), builder = std::move(builder)](const Context& ctx,
                                                            util::refcount::ReleaseFn released)
             -> std::tuple<NamedStorePtr, util::refcount::ReleaseFn, Error> {
    auto [st, rel, err] = builder(ctx, std::move(released));
    if (err || !st) return {std::move(st), std::move(rel), std::move(err)};
    return {vlogger::NewVLoggerStore(le, std::move(st)), std::move(rel), nullptr};
  };
}

Controller::Controller(base::log::Logger le, std::optional<bus::controller::Info> info,
                       StoreBuilder builder, std::vector<std::string> block_store_ids,
                       bool resolve_on_start, bool skip_not_found, bool verbose,
                       std::vector<std::string> bucket_ids)
    : info_(std::move(info)),
      store_ctr_(std::make_shared<util::ccontainer::CContainer<NamedStorePtr>>()),
      err_ctr_(std::make_shared<util::ccontainer::CContainer<Error>>()),
      block_store_ids_(std::move(block_store_ids)),
      bucket_ids_(std::move(bucket_ids)),
      skip_not_found_(skip_not_found),
      verbose_(verbose) {
  if (verbose_ && builder)
    builder = WrapVerboseBlockStoreBuilder(std::move(le), std::move(builder));
  rc_ = util::refcount::NewRefCount<NamedStorePtr>(std::nullopt, resolve_on_start, store_ctr_,
                                                   err_ctr_, std::move(builder));
  if (resolve_on_start) start_ref_ = rc_->AddRef(nullptr);
}

std::shared_ptr<Controller> NewController(base::log::Logger le,
                                          std::optional<bus::controller::Info> info,
                                          StoreBuilder builder,
                                          std::vector<std::string> block_store_ids,
                                          bool resolve_on_start, bool skip_not_found, bool verbose,
                                          std::vector<std::string> bucket_ids) {
  return std::make_shared<Controller>(std::move(le), std::move(info), std::move(builder),
                                      std::move(block_store_ids), resolve_on_start, skip_not_found,
                                      verbose, std::move(bucket_ids));
}

Error Controller::Execute(const Context& ctx) {
  rc_->SetContext(ctx);
  return nullptr;
}

Error Controller::Close() {
  rc_->ClearContext();
  return nullptr;
}

bus::controller::Info Controller::GetControllerInfo() const {
  return info_ ? *info_ : bus::controller::Info();
}

Result<std::vector<bus::directive::ResolverPtr>> Controller::HandleDirective(
    const Context&, const bus::directive::InstancePtr& inst) {
  std::vector<bus::directive::ResolverPtr> out;
  const auto& dir = inst->GetDirective();
  if (auto lbs = std::dynamic_pointer_cast<const LookupBlockStore>(dir)) {
    const std::string& id = lbs->LookupBlockStoreId();
    if (!id.empty() && !Contains(block_store_ids_, id)) return out;
    out.push_back(bus::directive::NewRefCountResolver(rc_));
    return out;
  }
  if (auto lbn = std::dynamic_pointer_cast<const dex::LookupBlockFromNetwork>(dir)) {
    const std::string& id = lbn->LookupBlockFromNetworkBucketId();
    if (id.empty() || !Contains(bucket_ids_, id)) return out;
    out.push_back(std::make_shared<NetworkLookupResolver>(rc_, skip_not_found_, std::move(lbn)));
  }
  return out;
}

Result<std::pair<NamedStorePtr, util::refcount::RefPtr<NamedStorePtr>>> Controller::WaitBlockStore(
    const Context& ctx) {
  auto [st, ref, err] = rc_->Wait(ctx);
  if (err) return base::errors::Fail(err);
  return std::make_pair(std::move(st), std::move(ref));
}

std::pair<std::shared_ptr<util::promise::PromiseLike<NamedStorePtr>>,
          util::refcount::RefPtr<NamedStorePtr>>
Controller::AddBlockStoreRef() {
  return rc_->AddRefPromise();
}

StorePtr Controller::GetHeldStore() const { return store_ctr_->GetValue(); }

}  // namespace db::block::store::controller
