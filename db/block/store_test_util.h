// Memory stores for the store tests: one that forwards every call (tests override the calls they
// watch), and one that records what reaches it, can fail batch writes, and optionally retains
// roots (pins, releases and completeness are logged).
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "db/block/memstore.h"
#include "db/block/retention.h"

namespace db::block::storetest {

inline std::string Text(const BlockRef& r) { return MarshalString(&r); }

// The reference of a block holding data.
inline BlockRef RefOf(std::string_view data) { return *BuildBlockRef(data, nullptr); }

// A store that hands every call to a memory store; tests override the calls they watch.
class MemForwardingStore : public StoreOps {
 public:
  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override {
    return mem.GetBlock(ctx, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override {
    return mem.GetBlockExists(ctx, ref);
  }
  HashType GetHashType() const override { return mem.GetHashType(); }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override {
    return mem.GetStoredBlock(ctx, ref);
  }
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override {
    return mem.PutBlock(ctx, data, opts);
  }
  Error RmBlock(const Context& ctx, const BlockRef& ref) override { return mem.RmBlock(ctx, ref); }
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override {
    return mem.StatBlock(ctx, ref);
  }
  Result<bool> Sync(const Context&) override { return true; }

  MemStore mem;
};

class LogStore final : public StoreOps, public RootRetainer, public DeferFlusher {
 public:
  explicit LogStore(bool retains = false) : retains_(retains) {}

  Result<std::optional<std::string>> GetBlock(const Context& ctx, const BlockRef& ref) override {
    Log("get");
    return mem.GetBlock(ctx, ref);
  }
  Result<bool> GetBlockExists(const Context& ctx, const BlockRef& ref) override {
    Log("exists");
    return mem.GetBlockExists(ctx, ref);
  }
  HashType GetHashType() const override { return mem.GetHashType(); }
  Result<std::optional<StoredBlock>> GetStoredBlock(const Context& ctx,
                                                    const BlockRef& ref) override {
    Log("get-stored");
    return mem.GetStoredBlock(ctx, ref);
  }
  StoreFeature GetSupportedFeatures() const override { return features; }
  Result<PutResult> PutBlock(const Context& ctx, std::string_view data,
                             const PutOpts* opts) override {
    Log("put");
    return mem.PutBlock(ctx, data, opts);
  }
  Result<std::vector<bool>> PutBlockBatch(const Context& ctx,
                                          std::span<const PutBatchEntry> entries) override {
    {
      std::lock_guard lock(mu_);
      log_.push_back("batch:" + std::to_string(entries.size()));
      batches_.emplace_back();
      for (const auto& e : entries)
        batches_.back().push_back(e.Tombstone ? "rm:" + Text(e.Ref) : Text(e.Ref));
      if (fail_batches > 0) {
        --fail_batches;
        return base::errors::Fail(fail_with);
      }
    }
    return mem.PutBlockBatch(ctx, entries);
  }
  Error RmBlock(const Context& ctx, const BlockRef& ref) override {
    Log("rm");
    return mem.RmBlock(ctx, ref);
  }
  Result<std::optional<BlockStat>> StatBlock(const Context& ctx, const BlockRef& ref) override {
    return mem.StatBlock(ctx, ref);
  }
  Result<bool> Sync(const Context&) override {
    Log("sync");
    return true;
  }

  bool KeepsHoldCounts() override { return true; }
  Error MarkRootsComplete(const Context&, std::span<const BlockRef> refs) override {
    Log("complete:" + std::to_string(refs.size()));
    return nullptr;
  }
  Result<Stage> OpenStage(const Context&) override {
    Log("stage");
    return Stage{stage_view, [] {}};
  }
  Result<ReleaseFunc> PinRoot(const Context&, const BlockRef& ref) override {
    std::string t = Text(ref);
    Log("pin:" + t);
    return ReleaseFunc([this, t] { Log("unpin:" + t); });
  }
  Error ReleaseRoots(const Context&, std::span<const BlockRef> refs) override {
    std::string line = "release";
    for (const auto& r : refs) line += ":" + Text(r);
    Log(line);
    return nullptr;
  }
  Result<std::vector<bool>> RootsComplete(const Context&, std::span<const BlockRef> refs) override {
    return std::vector<bool>(refs.size(), true);
  }
  Error SetRetainedRoots(const Context&, std::span<const PutBatchEntry>,
                         std::span<const NamedRoot>) override {
    Log("retain");
    return nullptr;
  }
  bool SupportsRootRetention() override { return retains_; }
  void BeginDeferFlush() override { Log("begin-defer"); }
  Error EndDeferFlush(const Context&) override {
    Log("end-defer");
    return nullptr;
  }

  void Log(std::string line) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(line));
  }
  std::vector<std::string> TakeLog() {
    std::lock_guard lock(mu_);
    return std::exchange(log_, {});
  }
  std::vector<std::vector<std::string>> Batches() {
    std::lock_guard lock(mu_);
    return batches_;
  }

  MemStore mem;
  StoreFeature features = STORE_FEATURE_UNKNOWN;
  StorePtr stage_view;
  int fail_batches = 0;  // guarded by mu_ once shared
  Error fail_with;

 private:
  bool retains_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<std::vector<std::string>> batches_;
};

}  // namespace db::block::storetest
