#include <algorithm>

#include "base/task/task.h"
#include "db/unixfs/inode.h"

namespace db::unixfs {

namespace be = base::errors;
namespace ue = unixfs::errors;
using base::context::Background;

namespace {

constexpr int kAccessAttempts = 100;
// Bounds the resolution loop when every cursor keeps answering stale operations.
constexpr int kResolveRounds = 100;

void releaseCursors(std::vector<FSCursorPtr>& cs) {
  for (auto it = cs.rbegin(); it != cs.rend(); ++it) (*it)->Release();
  cs.clear();
}

}  // namespace

Error Inode::ReleaseError() const { return rel_err_; }

Inode* Inode::Root() {
  Inode* at = this;
  while (at->parent_) at = at->parent_.get();
  return at;
}

Error Inode::Access(const Context& ctx, const OpsFn& fn) {
  for (int attempt = 0; attempt < kAccessAttempts; attempt++) {
    if (released_.load()) return rel_err_ ? rel_err_ : ue::ErrReleased();
    ResolvedOps r = resolveOps(ctx);
    Error err = r.err;
    bool from_fn = false;
    if (!err) {
      if (!r.ops) continue;
      if (!fn) return nullptr;
      err = fn(r.cursor, r.ops);
      from_fn = true;
      if (!err) return nullptr;
    }
    if (err == ue::ErrReleased()) {
      if (from_fn && !r.ops->CheckReleased()) return err;
      if (ctx.IsDone()) {
        err = ue::ErrContextCanceled();
      } else if (released_.load() && rel_err_) {
        err = rel_err_;
      } else if (parent_ && parent_->released_.load() && parent_->rel_err_) {
        err = parent_->rel_err_;
      }
      if (err == ue::ErrReleased()) continue;
    }
    return err;
  }
  return ue::ErrInodeUnresolvable();
}

ResolvedOps Inode::resolveOps(const Context& ctx) {
  auto lock = rmtx_.Lock(ctx, true);
  if (!lock) return {nullptr, nullptr, lock.error()};
  if (ops_ && !ops_->CheckReleased()) return {cursors_.empty() ? nullptr : cursors_.back(), ops_, nullptr};
  ops_ = nullptr;
  if (!fs_wait_.IsNull() && fs_wait_.Closed()) fs_wait_ = base::wait::WaitCh();
  if (!fs_wait_.IsNull()) {
    base::wait::WaitCh running = fs_wait_;
    (*lock)();
    if (base::wait::Select({running.OnClosed(), ctx.OnDone()}) == 1) {
      return {nullptr, nullptr, ue::ErrContextCanceled()};
    }
    return {};
  }
  fs_wait_ = base::wait::WaitCh::Make();
  resolveRoutineLocked(ctx, std::move(*lock));
  if (ctx.IsDone()) return {nullptr, nullptr, ue::ErrContextCanceled()};
  return {};
}

void Inode::resolveRoutineLocked(const Context& ctx, Release lock) {
  struct Closer {
    base::wait::WaitCh sig;
    ~Closer() { sig.Close(); }
  } closer{fs_wait_};
  if (ops_ && !ops_->CheckReleased()) return;
  ops_ = nullptr;
  for (size_t i = 0; i < cursors_.size(); i++) {
    if (cursors_[i]->CheckReleased()) {
      cursors_.resize(i);
      break;
    }
  }
  std::vector<FSCursorPtr> work = cursors_;
  std::vector<FSCursorPtr> fresh;
  lock();

  Error err;
  FSCursorOpsPtr got;
  for (int round = 0;; round++) {
    if (round == kResolveRounds) {
      err = ue::ErrInodeUnresolvable();
      break;
    }
    if (work.empty()) {
      if (!parent_) {
        err = be::Wrap(ue::ErrInodeUnresolvable(), "no parent inode");
      } else {
        err = parent_->Access(ctx, [&](const FSCursorPtr&, const FSCursorOpsPtr& pops) -> Error {
          auto c = pops->Lookup(ctx, name_);
          if (!c) return c.error();
          if (!*c) return ue::ErrNotExist();
          work.push_back(*c);
          fresh.push_back(*c);
          return nullptr;
        });
      }
      if (err) {
        if (ctx.IsDone()) {
          releaseCursors(fresh);
          return;
        }
        auto relock = rmtx_.Lock(Background(), true);
        if (!relock) return;
        fs_wait_ = base::wait::WaitCh();
        releaseWithChildrenLocked(err);
        releaseCursors(fresh);
        return;
      }
    }
    err = nullptr;
    got = nullptr;
    while (!work.empty()) {
      if (released_.load()) {
        releaseCursors(fresh);
        return;
      }
      FSCursorPtr top = work.back();
      auto proxy = top->GetProxyCursor(ctx);
      if (!proxy) {
        if (proxy.error() == ue::ErrReleased()) {
          work.pop_back();
          continue;
        }
        err = proxy.error();
        break;
      }
      if (*proxy) {
        work.push_back(*proxy);
        fresh.push_back(*proxy);
        continue;
      }
      auto ops = top->GetCursorOps(ctx);
      if (!ops) {
        if (ops.error() == ue::ErrReleased()) {
          work.pop_back();
          continue;
        }
        err = ops.error();
        break;
      }
      if (!*ops) {
        err = ue::ErrNotExist();
        break;
      }
      got = *ops;
      break;
    }
    if (err) break;
    if (got && !got->CheckReleased()) break;
  }
  if (err && ctx.IsDone()) {
    releaseCursors(fresh);
    return;
  }
  auto relock = rmtx_.Lock(Background(), true);
  if (!relock) {
    releaseCursors(fresh);
    return;
  }
  if (released_.load()) {
    releaseCursors(fresh);
    return;
  }
  cursors_ = std::move(work);
  ops_ = err ? nullptr : std::move(got);
  fs_wait_ = base::wait::WaitCh();
  if (err) releaseWithChildrenLocked(err);
}

void Inode::releaseLocked(const Error& err) {
  if (released_.load()) return;
  if (err) rel_err_ = err;
  released_.store(true);
  refs_.clear();
  children_.clear();
  ops_ = nullptr;
  fs_wait_ = base::wait::WaitCh();
  releaseCursors(cursors_);
  while (OnceCallbackPtr cb = rel_cbs_.Pop()) {
    base::task::Start([cb] { cb->Run(); });
  }
}

void Inode::releaseWithChildrenLocked(const Error& err) {
  // Each descendant is locked parent before child while its list is read; all are released in
  // the reverse order of gathering, then this inode.
  std::vector<InodePtr> gathered;
  std::vector<Release> held;
  std::vector<InodePtr> stack(children_.begin(), children_.end());
  while (!stack.empty()) {
    InodePtr c = std::move(stack.back());
    stack.pop_back();
    auto l = c->rmtx_.Lock(Background(), true);
    if (!l) continue;
    held.push_back(std::move(*l));
    for (const InodePtr& g : c->children_) stack.push_back(g);
    gathered.push_back(std::move(c));
  }
  for (auto it = gathered.rbegin(); it != gathered.rend(); ++it) (*it)->releaseLocked(err);
  releaseLocked(err);
}

bool Inode::releaseIfNecessaryLocked() {
  if (released_.load()) return true;
  std::erase_if(children_, [](const InodePtr& c) { return c->released_.load(); });
  if (!refs_.empty() || !children_.empty()) return false;
  releaseLocked(nullptr);
  return true;
}

std::pair<InodePtr, size_t> Inode::findChildLocked(const std::string& name, bool drop_released) {
  auto it = std::lower_bound(children_.begin(), children_.end(), name,
                             [](const InodePtr& c, const std::string& n) { return c->name_ < n; });
  size_t pos = static_cast<size_t>(it - children_.begin());
  if (it == children_.end() || (*it)->name_ != name) return {nullptr, pos};
  if (drop_released && (*it)->released_.load()) {
    children_.erase(it);
    return {nullptr, pos};
  }
  return {*it, pos};
}

Result<FSHandlePtr> Inode::addReferenceLocked(bool check_released) {
  if (check_released && released_.load()) {
    return be::Fail(rel_err_ ? rel_err_ : ue::ErrReleased());
  }
  auto h = std::make_shared<FSHandle>(shared_from_this());
  refs_.push_back(h.get());
  return h;
}

Result<FSHandlePtr> Inode::AddReference(const Context& ctx) {
  auto lock = rmtx_.Lock(ctx, true);
  if (!lock) return be::Fail(lock.error());
  return addReferenceLocked(true);
}

Result<FSHandlePtr> Inode::Lookup(const Context& ctx, const std::string& name) {
  auto lock = rmtx_.Lock(ctx, true);
  if (!lock) return be::Fail(lock.error());
  auto [child, pos] = findChildLocked(name, false);
  FSHandlePtr h;
  bool live_ops = false;
  bool replace = child != nullptr;
  if (child && !child->released_.load()) {
    auto cl = child->rmtx_.Lock(ctx, true);
    if (!cl) return be::Fail(cl.error());
    auto r = child->addReferenceLocked(true);
    if (r) {
      h = std::move(*r);
      live_ops = child->ops_ && !child->ops_->CheckReleased();
    }
  }
  if (!h) {
    auto fresh = std::make_shared<Inode>(shared_from_this(), name, std::vector<FSCursorPtr>{},
                                         timers_);
    h = *fresh->addReferenceLocked(false);
    if (replace) {
      children_[pos] = fresh;
    } else {
      children_.insert(children_.begin() + static_cast<std::ptrdiff_t>(pos), fresh);
    }
    child = std::move(fresh);
  }
  (*lock)();
  if (!live_ops) {
    if (Error err = child->Access(ctx, nullptr)) {
      h->Release();
      return be::Fail(err);
    }
  }
  return h;
}

void Inode::DropReference(FSHandle* h) {
  // The handle's inode can change under a rename until its lock is held.
  InodePtr at = h->inode_.load();
  for (;;) {
    auto lock = at->rmtx_.Lock(Background(), true);
    InodePtr now = h->inode_.load();
    if (now != at) {
      at = std::move(now);
      continue;
    }
    auto it = std::find(at->refs_.begin(), at->refs_.end(), h);
    if (it != at->refs_.end()) {
      *it = at->refs_.back();
      at->refs_.pop_back();
    }
    if (at->refs_.empty()) at->releaseIfNecessaryLocked();
    break;
  }
  for (InodePtr cur = at; cur->released_.load() && cur->parent_;) {
    InodePtr p = cur->parent_;
    auto lock = p->rmtx_.Lock(Background(), true);
    bool gone = p->releaseIfNecessaryLocked();
    (*lock)();
    if (!gone) break;
    cur = std::move(p);
  }
}

}  // namespace db::unixfs
