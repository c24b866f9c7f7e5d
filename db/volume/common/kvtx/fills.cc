// Cache fills of the block volume: blocks read elsewhere and written here for later reads are
// queued, and one drainer task at a time writes them in batches, many fills to one transaction,
// while each caller waits only for its own fill.
#include "base/task/task.h"
#include "db/block/readclass/readclass.h"
#include "db/kvtx/runner.h"
#include "db/volume/common/kvtx/internal.h"

namespace db::volume::common::kvtx {

namespace errors = base::errors;

namespace {
constexpr size_t kFillBatch = 128;
constexpr size_t kFillBatchBytes = 8 << 20;
}  // namespace

struct Volume::CacheFill {
  std::string owner;
  std::string data;
  block::PutOpts opts;
  block::PutResult out;
  Error err;
  base::wait::WaitCh done = base::wait::WaitCh::Make();
};

Result<block::PutResult> Volume::PrepareCacheFill(const Context& ctx, const std::string& owner,
                                                  std::string_view data,
                                                  const block::PutOpts& opts) {
  auto fill = std::make_shared<CacheFill>();
  fill->owner = owner;
  fill->data = std::string(data);
  fill->opts = opts.CloneVT();
  bool running;
  {
    std::lock_guard lk(fill_mu_);
    fills_.push_back(fill);
    running = std::exchange(fills_draining_, true);
  }
  if (!running) {
    auto self = std::static_pointer_cast<Volume>(shared_from_this());
    // The drainer's writes queue behind foreground writers and its reads are background reads.
    Context bg = block::readclass::WithReadClass(
        ::db::kvtx::WithBackgroundWrite(base::context::WithoutCancel(ctx)),
        block::readclass::kReadClassBackground);
    base::task::Start([self, bg] { self->DrainCacheFills(bg); });
  }
  if (base::wait::Select({fill->done.OnClosed(), ctx.OnDone()}) == 1) {
    return errors::Fail(ctx.Cause());
  }
  if (fill->err) return errors::Fail(fill->err);
  return fill->out;
}

void Volume::DrainCacheFills(const Context& ctx) {
  for (;;) {
    std::vector<CacheFillPtr> batch;
    {
      std::lock_guard lk(fill_mu_);
      if (fills_.empty()) {
        fills_draining_ = false;
        return;
      }
      size_t bytes = 0;
      while (!fills_.empty() && batch.size() < kFillBatch &&
             (batch.empty() || bytes + fills_.front()->data.size() <= kFillBatchBytes)) {
        bytes += fills_.front()->data.size();
        batch.push_back(std::move(fills_.front()));
        fills_.pop_front();
      }
    }
    // Grouped by owner, in arrival order within each owner.
    while (!batch.empty()) {
      std::string owner = batch.front()->owner;
      std::vector<CacheFillPtr> group, rest;
      for (auto& f : batch) (f->owner == owner ? group : rest).push_back(std::move(f));
      WriteCacheFills(ctx, owner, group);
      batch = std::move(rest);
    }
  }
}

void Volume::WriteCacheFills(const Context& ctx, const std::string& owner,
                             const std::vector<CacheFillPtr>& fills) {
  Error err = PrepareCacheFills(ctx, owner, fills);
  if (err && fills.size() > 1 && !errors::Is(err, block::ErrPublicationWriterClosed)) {
    // One fill that cannot be written fails alone; the others still land.
    for (const auto& f : fills) WriteCacheFills(ctx, owner, {f});
    return;
  }
  for (const auto& f : fills) {
    if (err) {
      f->out = block::PutResult();
      f->err = err;
    }
    f->done.Close();
  }
}

Error Volume::PrepareCacheFills(const Context& ctx, const std::string& owner,
                                const std::vector<CacheFillPtr>& fills) {
  uint64_t bytes = 0;
  for (const auto& f : fills) bytes += f->data.size();
  Error err = PrepareOwned(ctx, owner, bytes, [&](block::StoreOps& blocks, OwnedPut& done) {
    for (const auto& f : fills) {
      auto put = blocks.PutBlock(ctx, f->data, &f->opts);
      if (!put) return put.error();
      f->out = std::move(*put);
      done.single.push_back(OwnedEntry(f->out.ref, &f->opts));
      done.existed.push_back(f->out.existed);
    }
    done.entries = done.single;
    return Error();
  });
  if (err) {
    if (errors::Is(err, block::ErrRefsUnknown)) ++puts_[kPathFill].refused;
    return err;
  }
  for (const auto& f : fills) {
    if (f->out.existed) {
      ++puts_[kPathFill].existing;
    } else {
      ++puts_[kPathFill].blocks;
      puts_[kPathFill].bytes += f->data.size();
    }
  }
  return nullptr;
}

}  // namespace db::volume::common::kvtx
