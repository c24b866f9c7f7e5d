// The generic volume controller: one bus controller that owns one volume for as long as it runs.
//
// It does not know how a volume is made: its creator hands it a Constructor. Each run constructs
// the volume (retrying as below), optionally puts a named block store over its block operations,
// mounts a peer controller for the volume's peer, runs the volume's own task and the GC sweep,
// publishes the volume to every waiter and answers the storage directives for it until the run
// ends. Then the volume is closed.
//
//   auto ctrl = db::volume::controller::NewController(le, conf, bus, info, ctor);
//   auto rel = bus->AddController(ctx, ctrl, nullptr);
//   auto vol = ctrl->GetVolume(ctx);
//
// Construction: a failure is returned from Execute (the bus loader retries with a new controller);
// a PermanentError, or the fifth failure in a row of one controller object, makes the controller
// terminal: Execute returns no error, and GetVolume, BuildBucketAPI and the directive answers get
// the terminal error from then on. A failure that is a ConstructionWaiter waits for the
// conflicting claim to clear and constructs again at once.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/log/log.h"
#include "base/wait/wait.h"
#include "bus/bus/bus.h"
#include "db/block/block.h"
#include "db/volume/controller/config.h"
#include "db/volume/volume.h"
#include "util/ccontainer/ccontainer.h"
#include "util/keyed/keyed_refcount.h"

namespace db::volume::controller {

using base::context::Context;

// Opens the volume; called with the run context and the controller's logger.
using Constructor =
    std::function<Result<VolumePtr>(const Context& ctx, const base::log::Logger& le)>;

// A construction failure meaning that another holder has a conflicting claim on the volume's
// storage. Wait returns once the claim has cleared, or with an error.
class ConstructionWaiter {
 public:
  virtual ~ConstructionWaiter() = default;
  virtual Error Wait(const Context& ctx) const = 0;
};

// The number of consecutive construction failures that makes a controller give up.
inline constexpr int kConstructionRetryCap = 5;

// "block store released": the named block store went away while the volume ran over it.
extern const Error ErrBlockStoreReleased;

class BucketHandleTracker;
class Controller;
using ControllerPtr = std::shared_ptr<Controller>;

class Controller final : public volume::Controller,
                         public std::enable_shared_from_this<Controller> {
 public:
  // Use NewController.
  Controller(base::log::Logger le, std::shared_ptr<const Config> conf, bus::bus::Bus& bus,
             bus::controller::Info info, Constructor ctor);
  ~Controller() override;

  bus::controller::Info GetControllerInfo() const override { return info_; }
  Error Execute(const Context& ctx) override;
  Result<std::vector<bus::directive::ResolverPtr>> HandleDirective(
      const Context& ctx, const bus::directive::InstancePtr& inst) override;
  // Nothing: everything is released when Execute returns.
  Error Close() override { return nullptr; }

  Result<VolumePtr> GetVolume(const Context& ctx) override;
  Result<BucketAPI> BuildBucketAPI(const Context& ctx, std::string_view bucket_id) override;

  // The published volume as a block store; null before the first publication.
  block::StorePtr GetHeldStore() const;
  // The error that ended the controller for good; null while it is not terminal.
  Error GetTerminal() const;
  // Consecutive failed constructions of this object.
  int ConstructionFailures() const { return failures_.load(); }

  const Config& config() const { return *conf_; }
  const base::log::Logger& logger() const { return le_; }
  bus::bus::Bus& bus() const { return bus_; }

  // Hands a changed bucket configuration (none: the bucket went) to the bucket's tracker.
  void RestartBucketHandle(const std::string& bucket_id, std::optional<bucket::Config> conf);

  using Trackers = util::keyed::KeyedRefCount<std::string, std::shared_ptr<BucketHandleTracker>>;
  // A reference on the tracker of a bucket id, made when needed.
  std::pair<std::shared_ptr<Trackers::Ref>, std::shared_ptr<BucketHandleTracker>> AddBucketRef(
      const std::string& bucket_id);

  // Calls body with the volume of every run and that run's context, from the one published now
  // on, until ctx ends. A body that returns before the run ended ends the following without
  // error; an error of body, or the terminal error, is returned.
  Error FollowVolume(const Context& ctx,
                     const std::function<Error(const VolumePtr&, const Context&)>& body);

  // Receives the terminal error once the controller becomes terminal, while the watch lives.
  class TerminalWatch {
   public:
    TerminalWatch(const Controller& c, const Context& ctx);
    ~TerminalWatch() { stop_.Close(); }
    const util::ccontainer::ErrCh& errs() const { return errs_; }

   private:
    util::ccontainer::ErrCh errs_ = util::ccontainer::ErrCh::Make(1);
    base::wait::WaitCh stop_ = base::wait::WaitCh::Make();
  };

 private:
  friend class BucketHandleTracker;
  friend ControllerPtr NewController(base::log::Logger le, std::shared_ptr<const Config> conf,
                                     bus::bus::Bus& bus, bus::controller::Info info,
                                     Constructor ctor);
  struct Published {
    VolumePtr vol;
    Context ctx;
  };
  using PublishedPtr = std::shared_ptr<const Published>;

  Result<VolumePtr> ConstructVolume(const Context& ctx);
  void SetTerminal(Error err);
  // Runs one run of a constructed volume until it fails or ctx ends.
  Error Run(const Context& ctx, const Context& run_ctx, VolumePtr vol);
  // The sweep task of a run.
  Error RunGCSweep(const Context& ctx);

  const base::log::Logger le_;
  const std::shared_ptr<const Config> conf_;
  bus::bus::Bus& bus_;
  const bus::controller::Info info_;
  const Constructor ctor_;
  const std::vector<std::string> aliases_;

  util::ccontainer::CContainer<PublishedPtr> volume_;
  std::shared_ptr<Trackers> trackers_;
  std::atomic<int> failures_{0};

  mutable std::mutex terminal_mu_;
  Error terminal_err_;
  base::wait::WaitCh terminal_done_ = base::wait::WaitCh::Make();
};

// A null conf counts as an empty one. Nothing runs until Execute.
ControllerPtr NewController(base::log::Logger le, std::shared_ptr<const Config> conf,
                            bus::bus::Bus& bus, bus::controller::Info info, Constructor ctor);

// Whether a ListBuckets directive is meant for the volume with that id and those aliases.
bool CheckListBucketsMatchesVolume(const ListBuckets& dir, std::string_view volume_id,
                                   std::span<const std::string> aliases);

}  // namespace db::volume::controller
