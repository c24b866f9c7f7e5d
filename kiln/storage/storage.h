// Storage methods: a storage turns a volume name into the configuration of a volume controller
// on its medium. Storage controllers offer them on the bus (LookupStorage), and the storage volume
// controller configuration "kiln/storage/volume" names a storage and a volume, so that volumes are
// started by name without knowing where they are kept.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/log/log.h"
#include "bus/bus/bus.h"
#include "bus/config/config.h"
#include "bus/controller/controller.h"
#include "bus/controller/resolver/static/static.h"
#include "db/volume/volume.h"
#include "kiln/storage/storage.pb.h"

namespace kiln::storage {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;
using StaticResolver = bus::controller::resolver::static_::Resolver;

class Storage : public bus::directive::ValueBase {
 public:
  // Registers the factories that the method's volume configurations need.
  virtual void AddFactories(const bus::bus::BusPtr& b, StaticResolver& sr) = 0;
  // The volume controller configuration that keeps the volume; a null result without an error
  // means that this method does not serve it.
  virtual Result<bus::config::ConfigPtr> BuildVolumeConfig(
      std::string_view volume_id, const db::volume::controller::Config* volume_config) = 0;
  virtual Error DeleteVolume(std::string_view volume_id) = 0;
  virtual StorageInfo GetStorageInfo() const = 0;
};
using StoragePtr = std::shared_ptr<Storage>;

// --- LookupStorage --------------------------------------------------------------------------

inline constexpr std::string_view kLookupStorageName = "LookupStorage";

class LookupStorage : public bus::directive::DirectiveWithSuperceeds,
                      public bus::directive::Debuggable {
 public:
  // Empty asks for every storage.
  virtual const std::string& LookupStorageId() const = 0;
};
std::shared_ptr<LookupStorage> NewLookupStorage(std::string storage_id);

// --- the storage controller -----------------------------------------------------------------

// Answers LookupStorage for its id (and the empty id) with its storages, in order.
class StorageController final : public bus::controller::Controller {
 public:
  StorageController(std::string storage_id, std::vector<StoragePtr> storages,
                    bus::controller::Info info)
      : storage_id_(std::move(storage_id)),
        storages_(std::move(storages)),
        info_(std::move(info)) {}
  const std::vector<StoragePtr>& GetStorage() const { return storages_; }
  bus::controller::Info GetControllerInfo() const override { return info_; }
  Error Execute(const Context&) override { return nullptr; }
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;
  Error Close() override { return nullptr; }

 private:
  std::string storage_id_;
  std::vector<StoragePtr> storages_;
  bus::controller::Info info_;
};

// The default storage ("kiln/storage/default"): the native storage methods over root.
std::shared_ptr<StorageController> NewController(std::string storage_id, const bus::bus::BusPtr& b,
                                                 const std::string& root);

// --- native storage methods -----------------------------------------------------------------

using StorageCtor =
    std::function<std::vector<StoragePtr>(const bus::bus::BusPtr& b, const std::string& root)>;
// Registers a storage method for every later BuildStorage (process-wide, in order).
void RegisterStorageMethod(StorageCtor ctor);
// Every registered method's storages for the bus and root folder, in registration order. The disk
// volume method is registered from the start.
std::vector<StoragePtr> BuildStorage(const bus::bus::BusPtr& b, const std::string& root);

// The volume's file: "/" in the id becomes "_", ".q9fern" is appended, and the name must be
// clean ("invalid storage id: <name>" otherwise).
Result<std::string> VolumePath(std::string_view root, std::string_view volume_id);

// Each volume in one database file below root.
class Q9db final : public Storage {
 public:
  Q9db(std::string root, bool verbose) : root_(std::move(root)), verbose_(verbose) {}
  void AddFactories(const bus::bus::BusPtr& b, StaticResolver& sr) override;
  Result<bus::config::ConfigPtr> BuildVolumeConfig(
      std::string_view volume_id, const db::volume::controller::Config* volume_config) override;
  Error DeleteVolume(std::string_view volume_id) override;
  StorageInfo GetStorageInfo() const override { return {}; }

 private:
  std::string root_;
  bool verbose_;
};

// --- the storage volume controller ----------------------------------------------------------

inline constexpr std::string_view kStorageVolumeConfigID = "kiln/storage/volume";

Error Validate(const StorageVolumeConfig& conf);

class StorageVolumeBusConfig final
    : public bus::config::RecordConfig<StorageVolumeBusConfig, StorageVolumeConfig> {
 public:
  using RecordConfig::RecordConfig;
  std::string GetConfigID() const override { return std::string(kStorageVolumeConfigID); }
  Error Validate() const override { return storage::Validate(rec); }
};

struct BuiltVolumeConfig {
  bus::config::ConfigPtr config;
  StoragePtr storage;
};
// Asks the bus for the storage and lets the first one that serves the volume build its
// configuration; waits while none does.
Result<BuiltVolumeConfig> BuildVolumeControllerConfig(const Context& ctx,
                                                      const base::log::Logger& le, bus::bus::Bus& b,
                                                      const StorageVolumeConfig& conf);

struct BuiltVolumeController {
  std::shared_ptr<db::volume::Controller> controller;
  StoragePtr storage;
};
// Builds the configuration and constructs its volume controller with the matching factory.
Result<BuiltVolumeController> BuildVolumeController(const Context& ctx, const base::log::Logger& le,
                                                    bus::bus::Bus& b,
                                                    const StorageVolumeConfig& conf);

class StorageVolumeFactory final : public bus::controller::Factory {
 public:
  explicit StorageVolumeFactory(bus::bus::BusPtr b) : b_(std::move(b)) {}
  Result<bus::controller::ControllerPtr> Construct(
      const Context& ctx, const bus::config::ConfigPtr& conf,
      const bus::controller::ConstructOpts& opts) override;
  bus::config::ConfigPtr ConstructConfig() override {
    return std::make_shared<StorageVolumeBusConfig>();
  }
  std::string GetConfigID() const override { return std::string(kStorageVolumeConfigID); }
  bus::controller::Version GetVersion() const override;

 private:
  bus::bus::BusPtr b_;
};

}  // namespace kiln::storage
