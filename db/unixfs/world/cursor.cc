#include "db/unixfs/world/cursor.h"

#include "base/task/task.h"
#include "db/bucket/objectref.h"
#include "db/kvtx/kvtx.h"
#include "db/unixfs/errors/errors.h"
#include "db/world/control/control.h"
#include "db/world/types/types.h"

namespace db::unixfs::world {

namespace ue = ::db::unixfs::errors;
namespace wd = ::db::world;
using base::errors::Fail;
using ::db::unixfs::FSCursorChange;
using ::db::unixfs::FSCursorChangeCb;

FSCursor::FSCursor(Private, const Context& ctx, Logger le, std::shared_ptr<WorldState> ws,
                   std::string object_key, FSType t, bool watch_changes,
                   std::shared_ptr<::db::unixfs::FSWriter> writer)
    : le_(std::move(le)),
      ws_(std::move(ws)),
      type_(t),
      key_(std::move(object_key)),
      writer_(std::move(writer)),
      watch_(watch_changes) {
  std::tie(ctx_, cancel_) = base::context::WithCancel(ctx);
}

FSCursor::~FSCursor() { cancel_(); }

std::shared_ptr<FSCursor> FSCursor::New(const Context& ctx, Logger le,
                                        std::shared_ptr<WorldState> ws, std::string object_key,
                                        FSType t, bool watch_changes,
                                        std::shared_ptr<::db::unixfs::FSWriter> writer) {
  return std::make_shared<FSCursor>(Private{}, ctx, std::move(le), std::move(ws),
                                    std::move(object_key), t, watch_changes, std::move(writer));
}

FSCursorChange FSCursor::ReleaseNotice() {
  FSCursorChange ch;
  ch.Cursor = shared_from_this();
  ch.Released = true;
  return ch;
}

void FSCursor::AddChangeCb(FSCursorChangeCb cb) {
  if (!cb) return;
  bool stored = false;
  bcast_.HoldLock([&](auto, auto) {
    if (released_.load()) return;
    cbs_.push_back(cb);
    stored = true;
  });
  if (!stored) cb(ReleaseNotice());
}

Result<FSCursor::OpenedRoot> FSCursor::OpenRoot(const Context& ctx) {
  auto got = ws_->GetObject(ctx, key_);
  if (!got) return Fail(got.error());
  if (!*got) return Fail(ue::ErrNotExist());
  wd::ObjectStatePtr os = *got;
  struct Releaser {
    wd::ObjectStatePtr os;
    ~Releaser() {
      if (auto* r = dynamic_cast<wd::ReleasableObjectState*>(os.get())) r->Release();
    }
  } release_os{os};
  auto root = os->GetRootRef(ctx);
  if (!root) return Fail(root.error());
  auto stage = wd::OpenWorldStorage(ctx, *ws_);
  if (!stage) return Fail(stage.error());
  wd::WorldStagePtr st = *stage;
  auto storage = st->BuildStorageCursor(ctx);
  if (!storage) {
    st->Release();
    return Fail(storage.error());
  }
  wd::StorageCursorPtr sc = *storage;
  auto followed = sc->FollowRef(ctx, root->ref.get());
  if (!followed) {
    sc->Release();
    st->Release();
    return Fail(followed.error());
  }
  OpenedRoot out;
  if (root->ref) out.ref = *root->ref;
  out.rev = root->rev;
  out.followed = std::move(*followed);
  out.release = [sc, st] {
    sc->Release();
    st->Release();
  };
  return out;
}

::db::unixfs::FSCursorPtr FSCursor::InstallRootLocked(const util::broadcast::BroadcastFn&,
                                                      OpenedRoot& root) {
  auto fs = ::db::unixfs::block::fs::NewFS(ctx_, ::db::unixfs::block::NodeType_UNKNOWN,
                                           std::move(root.followed), writer_);
  root_ = fs;
  if (watch_) {
    watchers_++;
    base::task::Start(
        [self = shared_from_this(), fs, ref = root.ref] { self->WatchWorld(fs, ref); });
  }
  fs->AddChangeCb([release = std::move(root.release)](const FSCursorChange& ch) {
    if (!ch.Released) return true;
    release();
    return false;
  });
  return fs;
}

Result<::db::unixfs::FSCursorPtr> FSCursor::GetProxyCursor(const Context& ctx) {
  if (released_.load()) return Fail(ue::ErrReleased());
  ::db::unixfs::FSCursorPtr taken;
  bcast_.HoldLock([&](auto, auto) {
    if (root_ && root_->CheckReleased()) root_ = nullptr;
    taken = root_;
  });
  if (taken) return taken;
  if (type_ != FSType_FS_NODE) {
    return Fail(base::errors::Errorf("TODO support pos type: {}", String(type_)));
  }
  auto opened = OpenRoot(ctx);
  if (!opened) return Fail(opened.error());
  bool used = false, released = false;
  bcast_.HoldLock([&](auto broadcast, auto) {
    if (released_.load()) {
      released = true;
      return;
    }
    if (root_ && root_->CheckReleased()) root_ = nullptr;
    if (root_) {
      taken = root_;
      return;
    }
    used = true;
    taken = InstallRootLocked(broadcast, *opened);
    if (opened->rev > prev_rev_) {
      prev_rev_ = opened->rev;
      broadcast();
    }
  });
  if (!used) opened->release();
  if (released) return Fail(ue::ErrReleased());
  return taken;
}

void FSCursor::Bump(uint64_t rev) {
  bcast_.HoldLock([&](auto broadcast, auto) {
    if (rev > prev_rev_) {
      prev_rev_ = rev;
      broadcast();
    }
  });
}

void FSCursor::WatchWorld(::db::unixfs::block::fs::FSPtr fs, ::db::bucket::ObjectRef ref) {
  ::db::bucket::ObjectRef current = std::move(ref);
  wd::control::WatchLoop loop(
      std::nullopt, key_,
      [&](const Context& ctx, const std::optional<Logger>&, WorldState&, ObjectState*,
          const wd::ObjectRef* next, uint64_t rev) -> std::pair<bool, Error> {
        if (released_.load()) return {false, nullptr};
        const ::db::block::BlockRef* next_root = next ? next->root_ref.get() : nullptr;
        if (next && ::db::block::EqualsRef(next_root, current.root_ref.get())) {
          Bump(rev);
          return {true, nullptr};
        }
        if (next && ::db::bucket::EqualsRefIgnoreRootRef(next, &current)) {
          current = *next;
          Error err = fs->UpdateRootRef(ctx, next_root);
          Bump(rev);
          return {true, err};
        }
        // Gone, or moved to another bucket or transform configuration.
        fs->Release();
        Bump(rev);
        return {false, nullptr};
      });
  Error err = loop.Execute(fs->GetContext(), *ws_);
  if (err && !base::errors::Is(err, base::context::Canceled()) &&
      !base::errors::Is(err, ue::ErrReleased()) &&
      !base::errors::Is(err, ::db::kvtx::ErrDiscarded())) {
    le_.WithField("error", err.Message()).Warn("error watching for world changes");
  }
  fs->Release();
  ReleaseCursor(false);
  bcast_.HoldLock([&](auto broadcast, auto) {
    watchers_--;
    broadcast();
  });
}

Error FSCursor::WaitObjectRev(const Context& ctx, uint64_t rev) {
  for (;;) {
    Error answer;
    bool done = false;
    base::wait::WaitCh ch;
    bcast_.HoldLock([&](auto, auto get) {
      if (released_.load()) {
        answer = ue::ErrReleased();
        done = true;
      } else if (prev_rev_ >= rev) {
        done = true;
      } else {
        ch = get();
      }
    });
    if (done) return answer;
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) != 0) return base::context::Canceled();
  }
}

base::wait::WaitCh FSCursor::GetChangeCh() {
  base::wait::WaitCh ch;
  bcast_.HoldLock([&](auto, auto get) { ch = get(); });
  return ch;
}

void FSCursor::ReleaseCursor(bool wait_watchers) {
  if (!released_.load()) {
    std::vector<FSCursorChangeCb> cbs;
    bool first = false;
    bcast_.HoldLock([&](auto broadcast, auto) {
      if (released_.exchange(true)) return;
      first = true;
      cancel_();
      if (root_ && !root_->CheckReleased()) root_->Release();
      root_ = nullptr;
      cbs = std::move(cbs_);
      cbs_.clear();
      broadcast();
    });
    if (first) ::db::unixfs::CallCbs(std::move(cbs), ReleaseNotice());
  }
  if (!wait_watchers) return;
  for (;;) {
    base::wait::WaitCh ch;
    bcast_.HoldLock([&](auto, auto get) {
      if (watchers_ > 0) ch = get();
    });
    if (ch.IsNull()) return;
    ch.Wait();
  }
}

// --- construction
// ----------------------------------------------------------------------------------

FSCursorPtr NewFSCursorWithContext(const Context& ctx, Logger le, std::shared_ptr<WorldState> ws,
                                   std::string object_key, FSType t, bool watch_changes,
                                   std::shared_ptr<::db::unixfs::FSWriter> writer) {
  return FSCursor::New(ctx, std::move(le), std::move(ws), std::move(object_key), t, watch_changes,
                       std::move(writer));
}

std::pair<FSCursorPtr, std::shared_ptr<FSWriter>> NewFSCursorWithWriterContext(
    const Context& ctx, Logger le, std::shared_ptr<WorldState> ws, std::string object_key, FSType t,
    PeerID sender) {
  auto writer = std::make_shared<FSWriter>(ws, object_key, t, std::move(sender));
  auto cursor =
      FSCursor::New(ctx, std::move(le), std::move(ws), std::move(object_key), t, true, writer);
  // The writer holds the cursor weakly: a change after the cursor is gone confirms nothing.
  std::weak_ptr<FSCursor> weak = cursor;
  writer->SetConfirmFunc([weak](const Context& c, uint64_t rev) -> Error {
    auto cur = weak.lock();
    return cur ? cur->WaitObjectRev(c, rev) : ue::ErrReleased();
  });
  return {cursor, writer};
}

Result<FSCursorPtr> FollowUnixfsRef(const Context& ctx, Logger le, std::shared_ptr<WorldState> ws,
                                    const UnixfsRef& ref, PeerID sender, bool writable) {
  if (Error e = Validate(&ref)) return Fail(e);
  FSType t = ref.fs_type;
  if (t == FSType_UNKNOWN) {
    auto type_id = wd::types::GetObjectType(ctx, *ws, ref.object_key);
    if (!type_id) return Fail(type_id.error());
    auto kind = TypeIDToFSType(*type_id);
    if (!kind) return Fail(kind.error());
    if (Error e = Validate(*kind, false)) return Fail(e);
    t = *kind;
  }
  if (writable) {
    return NewFSCursorWithWriterContext(base::context::Background(), std::move(le), std::move(ws),
                                        ref.object_key, t, std::move(sender))
        .first;
  }
  return NewFSCursorWithContext(base::context::Background(), std::move(le), std::move(ws),
                                ref.object_key, t, false, nullptr);
}

Result<::db::unixfs::FSHandlePtr> BuildFSFromUnixfsRef(const Context& ctx, Logger le,
                                                       std::shared_ptr<WorldState> ws,
                                                       PeerID sender, const UnixfsRef& ref,
                                                       bool create_path, bool writable, Time ts) {
  auto cursor =
      FollowUnixfsRef(ctx, std::move(le), std::move(ws), ref, std::move(sender), writable);
  if (!cursor) return Fail(cursor.error());
  Path prefix;
  if (ref.path && !ref.path->nodes.empty()) {
    if (Error e = ::db::unixfs::block::Validate(ref.path.get(), true, true)) {
      (*cursor)->Release();
      return Fail(e);
    }
    prefix = ref.path->nodes;
  }
  return ::db::unixfs::NewFSHandleWithPrefix(ctx, *cursor, prefix, create_path, ts);
}

}  // namespace db::unixfs::world
