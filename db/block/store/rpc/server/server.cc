#include "db/block/store/rpc/server/server.h"

#include "db/block/rpc/rpc.pb.h"
#include "db/block/rpc/server/server.h"
#include "db/block/store/factory.h"
#include "db/block/store/rpc/rpc.h"
#include "db/block/store/store.h"
#include "net/hash/hash.h"

namespace db::block::store::rpc::server {

namespace errors = base::errors;

namespace {

// Reads and Sync go to the store; every write is refused.
class ReadOnlyView final : public StoreOps {
 public:
  explicit ReadOnlyView(StorePtr st) : st_(std::move(st)) {}
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override {
    return st_->GetBlock(ctx, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override {
    return st_->GetBlockExists(ctx, ref);
  }
  Result<std::vector<bool>> GetBlockExistsBatch(const Context& ctx,
                                                std::span<const BlockRef> refs) override {
    return st_->GetBlockExistsBatch(ctx, refs);
  }
  HashType GetHashType() const override { return st_->GetHashType(); }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override {
    return st_->GetStoredBlock(ctx, ref);
  }
  StoreFeature GetSupportedFeatures() const override { return st_->GetSupportedFeatures(); }
  Result<PutResult> PutBlock(const Context&, std::string_view, const PutOpts*) override {
    return errors::Fail(ErrReadOnly);
  }
  Result<std::vector<bool>> PutBlockBatch(const Context&, std::span<const PutBatchEntry>) override {
    return errors::Fail(ErrReadOnly);
  }
  Error RmBlock(const Context&, const BlockRef&) override { return ErrReadOnly; }
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override {
    return st_->StatBlock(ctx, ref);
  }
  Result<bool> Sync(const Context& ctx) override { return st_->Sync(ctx); }

 private:
  StorePtr st_;
};

}  // namespace

Error Validate(const Config* conf) {
  static const Config kEmpty;
  if (!conf) conf = &kEmpty;
  if (conf->block_store_id.empty()) return ErrBlockStoreIDEmpty;
  if (conf->service_id.empty()) return rpc::ErrServiceIDEmpty;
  if (auto re = ::rpc::CompilePattern(conf->server_id_re); !re) {
    return errors::Wrap(re.error(), "server_id");
  }
  if (Error e = net::hash::Validate(conf->force_hash_type)) {
    return errors::Wrap(e, "force_hash_type");
  }
  return nullptr;
}

::rpc::InvokerBuilder NewRpcServiceBuilder(std::shared_ptr<bus::directive::DirectiveController> b,
                                           Config conf) {
  return [b = std::move(b), conf = std::move(conf)](const Context& ctx,
                                                    util::refcount::ReleaseFn released)
             -> std::tuple<::rpc::InvokerValue, util::refcount::ReleaseFn, Error> {
    auto found = ExLookupFirstBlockStore(ctx, *b, conf.block_store_id, /*return_if_idle=*/false,
                                         std::move(released));
    if (!found) return {nullptr, nullptr, found.error()};
    auto ref = found->reference;
    auto release = [ref] {
      if (ref) ref->Release();
    };
    if (!found->store) {
      release();
      return {nullptr, nullptr, ErrBlockStoreNotFound};
    }
    StorePtr served = found->store;
    if (!conf.write) served = std::make_shared<ReadOnlyView>(std::move(served));
    auto mux = ::rpc::vrpc::NewMux();
    if (Error e = mux->Register(::block::rpc::NewVRPCBlockStoreHandler(
            db::block::rpc::server::NewBlockStore(std::move(served)), conf.service_id))) {
      release();
      return {nullptr, nullptr, e};
    }
    return {mux, release, nullptr};
  };
}

Result<std::shared_ptr<::rpc::RpcServiceController>> NewController(
    std::shared_ptr<bus::directive::DirectiveController> b, const Config& conf) {
  return ::rpc::NewRpcServiceController(
      bus::controller::NewInfo(std::string(kConfigID), bus::controller::MustParseVersion(kVersion),
                               "serves block store via rpc"),
      NewRpcServiceBuilder(std::move(b), conf), {}, false, "", conf.server_id_re,
      {conf.service_id});
}

bus::controller::FactoryPtr NewFactory(std::shared_ptr<bus::directive::DirectiveController> b) {
  return std::make_shared<ConfigFactory<ServerConfig>>(
      kConfigID, kVersion,
      [b](const Context&, const Config& conf,
          const bus::controller::ConstructOpts&) -> Result<bus::controller::ControllerPtr> {
        auto ctrl = NewController(b, conf);
        if (!ctrl) return base::errors::Fail(ctrl.error());
        return bus::controller::ControllerPtr(std::move(*ctrl));
      });
}

}  // namespace db::block::store::rpc::server
