// The disk volume: one database file as a volume, run by the generic volume controller.
//
//   Config conf;
//   conf.path = "/data/volume.q9db";
//   conf.reserve_bytes = 64 << 20;
//   auto vol = NewVolume(ctx, le, conf);          // the block volume over the database
//
// Before the file is opened, a volume file of the older single-file B+tree format found at the
// path is converted in place. The database file is created with mode 0600: it holds the peer's
// private key.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/log/log.h"
#include "bus/bus/bus.h"
#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "db/q9db/db.h"
#include "db/volume/common/kvtx/volume.h"
#include "db/volume/q9db/config.pb.h"

namespace db::volume::q9db {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

inline constexpr std::string_view kConfigID = "mirel/volume/q9db";
inline constexpr std::string_view kVersionText = "0.0.1";

const bus::controller::Version& Version();

// "volume format migration waits for other processes to close the file"
const Error& ErrMigrationShared();

// "path required"; the sizes must not be negative.
Error Validate(const Config& conf);

// The bus configuration over the Config record.
class VolumeConfig final : public bus::config::RecordConfig<VolumeConfig, Config> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kConfigID); }
  Error Validate() const override { return q9db::Validate(rec); }
};

// The key layout of a configuration without kv_key_opts.
store::kvkey::Config DefaultKeyLayout();
// The database options the configuration asks for, with the families of the layout.
db::q9db::Options DatabaseOptions(const Config& conf, const store::kvkey::KVKey& key);

// Opens the database file and builds the block volume over it. The volume owns the database:
// closing it closes the database, deleting it removes the file.
Result<common::kvtx::VolumePtr> NewVolume(const Context& ctx, const base::log::Logger& le,
                                          const Config& conf);

// The free bytes available to this user on the disk that holds path's directory.
Result<uint64_t> FreeDiskBytes(const std::string& path);

class Factory final : public bus::controller::Factory {
 public:
  explicit Factory(bus::bus::Bus* bus) : bus_(bus) {}
  Result<bus::controller::ControllerPtr> Construct(
      const Context& ctx, const bus::config::ConfigPtr& conf,
      const bus::controller::ConstructOpts& opts) override;
  bus::config::ConfigPtr ConstructConfig() override { return std::make_shared<VolumeConfig>(); }
  std::string GetConfigID() const override { return std::string(kConfigID); }
  bus::controller::Version GetVersion() const override { return Version(); }

 private:
  bus::bus::Bus* bus_;
};

// The generic volume controller over the disk volume of conf.
bus::controller::ControllerPtr NewController(const base::log::Logger& le, const Config& conf,
                                             bus::bus::Bus& bus);

// Converts an older volume file at path in place; nothing when the file is not of that format.
Error ConvertLegacy(const Context& ctx, const base::log::Logger& le, const std::string& path);

}  // namespace db::volume::q9db
