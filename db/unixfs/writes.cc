#include "base/timer/timer.h"
#include "db/unixfs/inode.h"

namespace db::unixfs {

namespace be = base::errors;
namespace ue = unixfs::errors;
using base::context::Background;

namespace {

class TimerThreadIdleTimer final : public IdleTimer {
 public:
  explicit TimerThreadIdleTimer(std::function<void()> fire) : fire_(std::move(fire)) {}
  ~TimerThreadIdleTimer() override { Stop(); }
  void Reset() override {
    std::lock_guard l(mu_);
    t_.Stop();
    auto fire = fire_;
    t_ = base::timer::AfterFunc(std::chrono::seconds(1), [fire] { fire(); });
  }
  void Stop() override {
    std::lock_guard l(mu_);
    t_.Stop();
  }

 private:
  std::mutex mu_;
  std::function<void()> fire_;
  base::timer::Timer t_;
};

}  // namespace

IdleTimerFactory DefaultIdleTimer() {
  return [](std::function<void()> fire) -> std::unique_ptr<IdleTimer> {
    return std::make_unique<TimerThreadIdleTimer>(std::move(fire));
  };
}

void Inode::mark(bool dirty) {
  Inode* root = Root();
  std::lock_guard l(root->tree_writes_.mtx);
  if (dirty) {
    root->tree_writes_.dirty.emplace(this, shared_from_this());
  } else {
    root->tree_writes_.dirty.erase(this);
  }
}

Error Inode::takeErrLocked() {
  Error err = std::move(w_.err);
  w_.err = nullptr;
  if (err) mark(!w_.buf.empty());
  return err;
}

Error Inode::flushLocked(const Context& ctx, bool unreported) {
  if (w_.timer) w_.timer->Stop();
  if (w_.buf.empty()) return nullptr;
  std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(w_.buf.data()), w_.buf.size());
  Error err = Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) {
    return ops->WriteAt(ctx, w_.off, data, w_.ts);
  });
  if (err && ctx.IsDone()) return err;
  w_.buf = std::string();
  if (unreported && err && !w_.err) w_.err = err;
  mark(static_cast<bool>(w_.err));
  return err;
}

Error Inode::WriteAt(const Context& ctx, int64_t offset, std::span<const uint8_t> data, Time ts) {
  auto lock = w_.mtx.Lock(ctx);
  if (!lock) return lock.error();
  if (Error err = takeErrLocked()) return err;
  if (!w_.buf.empty() && offset != w_.off + static_cast<int64_t>(w_.buf.size())) {
    if (Error err = flushLocked(ctx, false)) return err;
  }
  if (w_.buf.empty()) {
    int64_t size = 0;
    Error err = Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) -> Error {
      if (!ops->GetIsFile()) return ue::ErrNotFile();
      auto got = ops->GetOptimalWriteSize(ctx);
      if (!got) return got.error();
      size = *got;
      return nullptr;
    });
    if (err) return err;
    if (size < 1 || static_cast<int64_t>(data.size()) >= size) {
      return Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& ops) {
        return ops->WriteAt(ctx, offset, data, ts);
      });
    }
    w_.off = offset;
    w_.limit = size;
    w_.buf.reserve(static_cast<size_t>(size));
    mark(true);
  }
  w_.buf.append(reinterpret_cast<const char*>(data.data()), data.size());
  w_.ts = ts;
  if (static_cast<int64_t>(w_.buf.size()) < w_.limit) {
    if (!w_.timer) {
      std::weak_ptr<Inode> self = weak_from_this();
      IdleTimerFactory make = timers_ ? timers_ : DefaultIdleTimer();
      w_.timer = make([self] {
        if (auto ino = self.lock()) ino->FlushUnreported();
      });
    }
    w_.timer->Reset();
    return nullptr;
  }
  return flushLocked(ctx, false);
}

void Inode::FlushUnreported() {
  Context bg = Background();
  auto lock = w_.mtx.Lock(bg);
  if (!lock) return;
  (void)flushLocked(bg, true);
}

Error Inode::Sync(const Context& ctx) {
  auto lock = w_.mtx.Lock(ctx);
  if (!lock) return lock.error();
  if (Error err = flushLocked(ctx, false)) return err;
  return takeErrLocked();
}

Result<Inode::Buffered> Inode::BufferedState(const Context& ctx) {
  auto lock = w_.mtx.Lock(ctx);
  if (!lock) return be::Fail(lock.error());
  if (Error err = takeErrLocked()) return be::Fail(err);
  if (w_.buf.empty()) return Buffered{};
  return Buffered{w_.off + static_cast<int64_t>(w_.buf.size()), w_.ts};
}

Error Inode::SyncTree(const Context& ctx) {
  Inode* root = Root();
  std::vector<InodePtr> snapshot;
  {
    std::lock_guard l(root->tree_writes_.mtx);
    for (const auto& [k, v] : root->tree_writes_.dirty) snapshot.push_back(v);
  }
  Error first;
  for (const InodePtr& ino : snapshot) {
    Error err = ino->Sync(ctx);
    if (err && !first) first = err;
  }
  return first;
}

void Inode::FlushUnreportedTree() {
  if (parent_) {
    FlushUnreported();
    return;
  }
  std::vector<InodePtr> snapshot;
  {
    std::lock_guard l(tree_writes_.mtx);
    for (const auto& [k, v] : tree_writes_.dirty) snapshot.push_back(v);
  }
  for (const InodePtr& ino : snapshot) ino->FlushUnreported();
}

}  // namespace db::unixfs
