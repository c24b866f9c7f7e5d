// The block lookup over HTTP, "mirel/block/store/s3/lookup": answers LookupBlockFromNetwork for
// one bucket by fetching <url>/<base58 of the block's reference> with a plain GET.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "db/block/block.h"
#include "db/block/store/s3/lookup/lookup.pb.h"
#include "platform/http/http.h"
#include "util/httplog/httplog.h"

namespace db::block::store::s3::lookup {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr std::string_view kConfigID = "mirel/block/store/s3/lookup";
inline constexpr std::string_view kVersion = "0.0.1";

// The largest body read for one block: above any block the system stores.
inline constexpr size_t kMaxBodySize = 16 << 20;

// "bucket id cannot be empty".
extern const Error ErrEmptyBucketID;

Error Validate(const Config* conf);
// No URL for an empty url.
Result<std::optional<platform::http::Url>> ParseURL(const Config* conf);

class LookupConfig final : public bus::config::RecordConfig<LookupConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override { return lookup::Validate(&rec); }
};

class Controller final : public bus::controller::Controller,
                         public std::enable_shared_from_this<Controller> {
 public:
  // client null: the program's default HTTP client.
  Controller(std::optional<base::log::Logger> le, Config conf, platform::http::Client* client);

  Error Close() override { return nullptr; }
  Error Execute(const Context&) override { return nullptr; }
  bus::controller::Info GetControllerInfo() const override;
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;

  struct Fetched {
    std::string data;
    bool found = false;
  };
  // One fetch. The body must hash to the reference: bytes from elsewhere are never handed on
  // unchecked.
  Result<Fetched> GetBlockFromService(const Context& ctx, const BlockRef& ref);

 private:
  std::optional<base::log::Logger> le_;
  Config conf_;
  platform::http::Client* client_;
};

// The factory of the controller: the default HTTP client, the logger it is given.
bus::controller::FactoryPtr NewFactory();

}  // namespace db::block::store::s3::lookup
