#include <map>

#include "db/unixfs/inode.h"

namespace db::unixfs {

namespace be = base::errors;
namespace ue = unixfs::errors;

namespace {

bool isAncestor(const Inode* a, const Inode* of) {
  for (const Inode* p = of->Parent().get(); p; p = p->Parent().get()) {
    if (p == a) return true;
  }
  return false;
}

}  // namespace

// Locks of a rename. The source is locked with waiting while nothing else is held; every other
// lock is taken only when it is free at once, and a busy one makes the rename let go of all it
// holds, wait for that one alone and start over. A rename therefore never waits while it holds a
// lock, and every other waiting lock in the tree is taken parent before child.
Error Inode::Rename(const Context& ctx, FSHandle& src, FSHandle& dst, const std::string& name,
                    Time ts) {
  if (Error err = src.inode_.load()->SyncTree(ctx)) return err;
  for (;;) {
    if (ctx.IsDone()) return ue::ErrContextCanceled();
    InodePtr S = src.inode_.load();
    InodePtr D = dst.inode_.load();
    if (S == D || isAncestor(S.get(), D.get())) return ue::ErrMoveToSelf();

    Release rs, rd;
    {
      auto ls = S->rmtx_.Lock(ctx, true);
      if (!ls) return ls.error();
      auto [ld, ok] = D->rmtx_.TryLock(true);
      if (ok) {
        rs = std::move(*ls);
        rd = std::move(ld);
      } else {
        (*ls)();
        auto ld2 = D->rmtx_.Lock(ctx, true);
        if (!ld2) return ld2.error();
        auto [ls2, ok2] = S->rmtx_.TryLock(true);
        if (!ok2) continue;
        rs = std::move(ls2);
        rd = std::move(*ld2);
      }
    }
    if (S->released_.load()) return S->rel_err_ ? S->rel_err_ : ue::ErrReleased();
    if (D->released_.load()) return D->rel_err_ ? D->rel_err_ : ue::ErrReleased();
    for (Inode* x : {S.get(), D.get()}) {
      if (!x->fs_wait_.IsNull() && x->fs_wait_.Closed()) x->fs_wait_ = base::wait::WaitCh();
    }
    if (!S->fs_wait_.IsNull() || !D->fs_wait_.IsNull()) {
      base::wait::WaitCh running = !S->fs_wait_.IsNull() ? S->fs_wait_ : D->fs_wait_;
      rs();
      rd();
      if (base::wait::Select({running.OnClosed(), ctx.OnDone()}) == 1) {
        return ue::ErrContextCanceled();
      }
      continue;
    }
    if (!S->ops_ || S->ops_->CheckReleased()) {
      rd();
      S->fs_wait_ = base::wait::WaitCh::Make();
      S->resolveRoutineLocked(ctx, std::move(rs));
      continue;
    }
    if (!D->ops_ || D->ops_->CheckReleased()) {
      rs();
      D->fs_wait_ = base::wait::WaitCh::Make();
      D->resolveRoutineLocked(ctx, std::move(rd));
      continue;
    }

    std::map<Inode*, Release> held;
    held.emplace(S.get(), std::move(rs));
    held.emplace(D.get(), std::move(rd));
    InodePtr busy;
    std::vector<Inode*> stack = {S.get(), D.get()};
    while (!stack.empty() && !busy) {
      Inode* x = stack.back();
      stack.pop_back();
      for (const InodePtr& c : x->children_) {
        if (held.contains(c.get())) continue;
        auto [lc, ok] = c->rmtx_.TryLock(true);
        if (!ok) {
          busy = c;
          break;
        }
        if (c->released_.load() || c->releaseIfNecessaryLocked()) continue;
        held.emplace(c.get(), std::move(lc));
        stack.push_back(c.get());
      }
    }
    // The source's old parent loses its entry below; it is held for that too.
    if (!busy && S->parent_ && !held.contains(S->parent_.get())) {
      auto [lp, ok] = S->parent_->rmtx_.TryLock(true);
      if (ok) {
        held.emplace(S->parent_.get(), std::move(lp));
      } else {
        busy = S->parent_;
      }
    }
    if (busy) {
      held.clear();
      auto wait = busy->rmtx_.Lock(ctx, true);
      if (!wait) return wait.error();
      continue;
    }
    if (S->ops_->CheckReleased() || D->ops_->CheckReleased()) continue;

    FSCursorOpsPtr sops = S->ops_;
    FSCursorOpsPtr dops = D->ops_;
    // Operations found stale only by the call itself (a remote tree learns of its releases
    // after the fact) are resolved again, as every other access does.
    auto stale = [&](const Error& err) {
      return err == ue::ErrReleased() && (sops->CheckReleased() || dops->CheckReleased());
    };
    auto done = sops->MoveTo(ctx, dops, name, ts);
    if (!done && stale(done.error())) continue;
    if (!done) return done.error();
    if (!*done) {
      done = dops->MoveFrom(ctx, name, sops, ts);
      if (!done && stale(done.error())) continue;
      if (!done) return done.error();
      if (!*done) return ue::ErrCrossFSRename();
    }

    if (Inode* p = S->parent_.get()) {
      auto [c, pos] = p->findChildLocked(S->name_, false);
      // Besides S only a released inode can carry its name there: at most one child per name
      // is live.
      if (c) p->children_.erase(p->children_.begin() + static_cast<std::ptrdiff_t>(pos));
    }
    if (D->released_.load()) return ue::ErrReleased();
    auto [target, pos] = D->findChildLocked(name, true);
    if (!target) {
      target = std::make_shared<Inode>(D, name, std::vector<FSCursorPtr>{}, D->timers_);
      D->children_.insert(D->children_.begin() + static_cast<std::ptrdiff_t>(pos), target);
    }

    // Merge S into the target, pair by pair down the two subtrees.
    std::vector<std::pair<InodePtr, InodePtr>> pairs = {{target, S}};
    std::vector<InodePtr> merged;
    while (!pairs.empty()) {
      auto [t, u] = std::move(pairs.back());
      pairs.pop_back();
      std::vector<FSHandle*> handles = std::move(u->refs_);
      u->refs_.clear();
      if (t->released_.load()) {
        for (FSHandle* h : handles) {
          h->released_.store(true);
          h->runReleaseCallbacks();
        }
      } else {
        for (FSHandle* h : handles) {
          if (h->released_.load()) continue;
          h->inode_.store(t);
          t->refs_.push_back(h);
        }
      }
      for (const InodePtr& c : u->children_) {
        if (c->released_.load() || c->releaseIfNecessaryLocked()) continue;
        auto [tc, at] = t->findChildLocked(c->name_, true);
        if (!tc) {
          tc = std::make_shared<Inode>(t, c->name_, std::vector<FSCursorPtr>{}, t->timers_);
          t->children_.insert(t->children_.begin() + static_cast<std::ptrdiff_t>(at), tc);
        }
        pairs.emplace_back(tc, c);
      }
      u->children_.clear();
      merged.push_back(std::move(u));
    }
    for (auto it = merged.rbegin(); it != merged.rend(); ++it) (*it)->releaseLocked(ue::ErrReleased());

    // Everything from the target down resolves again at its new path.
    std::vector<Inode*> gathered;
    std::vector<Inode*> todo = {target.get()};
    while (!todo.empty()) {
      Inode* x = todo.back();
      todo.pop_back();
      gathered.push_back(x);
      for (const InodePtr& c : x->children_) {
        if (c->released_.load() || c->releaseIfNecessaryLocked()) continue;
        todo.push_back(c.get());
      }
    }
    for (auto it = gathered.rbegin(); it != gathered.rend(); ++it) {
      (*it)->ops_ = nullptr;
      for (auto ci = (*it)->cursors_.rbegin(); ci != (*it)->cursors_.rend(); ++ci) (*ci)->Release();
      (*it)->cursors_.clear();
    }
    return nullptr;
  }
}

}  // namespace db::unixfs
