// The release world's blocks as the block store "entrypoint", read from "assets.tabvat".
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "base/log/log.h"
#include "bus/bus/bus.h"
#include "bus/controller/controller.h"
#include "db/block/block.pb.h"
#include "db/store/kvkey/kvkey.pb.h"
#include "kiln/dist/entrypoint/assets.h"
#include "util/refcount/refcount.h"

namespace kiln::dist::entrypoint {

using base::context::Context;

inline constexpr std::string_view kStaticControllerID = "entrypoint/static";
inline constexpr std::string_view kStaticBlockStoreControllerID = "entrypoint/static/block-store";
inline constexpr std::string_view kStaticBlockStoreID = "entrypoint";

// Opens a reader over the asset file; the release function closes it.
using ReaderBuilder = std::function<
    std::tuple<std::shared_ptr<const ::tabvat::TabvatReader>, ::util::refcount::ReleaseFn, Error>(
        const Context& ctx, ::util::refcount::ReleaseFn released)>;

// The key layout of the asset file: "h/" with "bkt/c/", "priv", "b/" and "objs/".
db::store::kvkey::Config StaticKeyLayout();

// Succeeds when the reference is absent or empty, else when the file holds its block under
// "h/b/" + the reference; a missing block is "<reference text>: block not found".
Error ValidateStaticBlockStoreRoot(const ::tabvat::TabvatReader& reader,
                                   const db::block::BlockRef* root);

// Every call opens "assets.tabvat" anew and checks that the root block is in it.
ReaderBuilder NewStaticBlockStoreReaderBuilder(std::shared_ptr<const AssetFS> fs,
                                               std::optional<db::block::BlockRef> root);

// Registers, when run, a block-store controller whose store is built from the asset file on
// first use and dropped when no one uses it.
class StaticBlockStore final : public bus::controller::Controller {
 public:
  StaticBlockStore(base::log::Logger le, bus::bus::BusPtr b, std::string block_store_id,
                   db::store::kvkey::Config kvkey, std::vector<std::string> bucket_ids,
                   ReaderBuilder build_reader)
      : le_(std::move(le)),
        b_(std::move(b)),
        block_store_id_(std::move(block_store_id)),
        kvkey_(std::make_shared<db::store::kvkey::Config>(std::move(kvkey))),
        bucket_ids_(std::move(bucket_ids)),
        build_reader_(std::move(build_reader)) {}

  bus::controller::Info GetControllerInfo() const override;
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context&, const bus::directive::InstancePtr&) override {
    return std::vector<bus::directive::ResolverPtr>{};
  }
  Error Execute(const Context& ctx) override;
  Error Close() override {
    if (close_) close_();
    return nullptr;
  }

 private:
  base::log::Logger le_;
  bus::bus::BusPtr b_;
  std::string block_store_id_;
  std::shared_ptr<const db::store::kvkey::Config> kvkey_;
  std::vector<std::string> bucket_ids_;
  ReaderBuilder build_reader_;
  std::function<void()> close_;
};

}  // namespace kiln::dist::entrypoint
