#include "db/unixfs/rpc/server/server.h"

#include <algorithm>
#include <limits>

#include "base/task/task.h"
#include "db/unixfs/handle_cursor.h"
#include "rpc/vrpc/packet_rw.h"

namespace db::unixfs::rpc::server {

namespace fserr = db::unixfs::errors;

// Room for the packet's framing, the response's own fields and an error record beside the data.
const int64_t kMaxReadSize = static_cast<int64_t>(::rpc::vrpc::kMaxPacketSize) - 4096;

const Error& ErrNegativeRead() {
  static const Error e = base::errors::New("negative-size read not allowed");
  return e;
}

namespace {

constexpr uint64_t kRootHandle = 1;

template <class Resp>
void SetFsError(Resp& out, const Error& err) {
  if (auto rec = fserr::NewUnixFSError(err)) out.unixfs_error = std::move(*rec);
}

const Error& ErrTruncateTooLarge() {
  static const Error e = base::errors::New("truncate size out of range");
  return e;
}

}  // namespace

FSCursorService::FSCursorService(FSCursorPtr root, CallerKeyFn caller)
    : caller_(std::move(caller)) {
  auto rec = std::make_shared<LocalCursor>();
  rec->cursor = std::move(root);
  cursors_[kRootHandle] = std::move(rec);
}

std::shared_ptr<FSCursorService> NewFSCursorService(FSCursorPtr root, CallerKeyFn caller) {
  return std::make_shared<FSCursorService>(std::move(root), std::move(caller));
}

std::shared_ptr<FSCursorService> NewFSCursorServiceWithHandle(FSHandlePtr handle,
                                                              CallerKeyFn caller) {
  return NewFSCursorService(NewFSCursorGetterWithHandle(std::move(handle)), std::move(caller));
}

// --- waiting ------------------------------------------------------------------------------------

base::wait::WaitCh FSCursorService::getWaitChLocked() {
  if (bcast_.IsNull()) bcast_ = base::wait::WaitCh::Make();
  return bcast_;
}

void FSCursorService::broadcastLocked() {
  if (bcast_.IsNull()) return;
  bcast_.Close();
  bcast_ = base::wait::WaitCh();
}

Error FSCursorService::waitLocked(Lock& l, const Context& ctx) {
  base::wait::WaitCh ch = getWaitChLocked();
  l.unlock();
  int got = base::wait::Select({ch.OnClosed(), ctx.OnDone()});
  l.lock();
  return got == 1 ? fserr::ErrContextCanceled() : Error();
}

// --- holds --------------------------------------------------------------------------------------

std::shared_ptr<FSCursorService::Client> FSCursorService::clientLocked(uint64_t id,
                                                                       const std::string& caller) {
  auto it = clients_.find(id);
  if (it == clients_.end() || it->second->released || it->second->caller != caller) return nullptr;
  return it->second;
}

bool FSCursorService::callerHoldsLocked(const std::string& caller, uint64_t cursor_handle) {
  if (cursor_handle == kRootHandle) return true;
  auto it = cursors_.find(cursor_handle);
  if (it == cursors_.end()) return false;
  for (uint64_t c : it->second->clients) {
    if (clientLocked(c, caller)) return true;
  }
  return false;
}

void FSCursorService::addHoldLocked(uint64_t client, uint64_t cursor_handle, LocalCursor& rec) {
  if (std::find(rec.clients.begin(), rec.clients.end(), client) == rec.clients.end()) {
    rec.clients.push_back(client);
  }
  auto it = clients_.find(client);
  if (it == clients_.end()) return;
  auto& held = it->second->cursors;
  if (std::find(held.begin(), held.end(), cursor_handle) == held.end()) {
    held.push_back(cursor_handle);
  }
}

bool FSCursorService::keepHoldLocked(uint64_t client, const std::string& caller,
                                     uint64_t cursor_handle) {
  if (clientLocked(client, caller)) {
    auto it = cursors_.find(cursor_handle);
    if (it != cursors_.end()) addHoldLocked(client, cursor_handle, *it->second);
    return true;
  }
  (void)removeFSCursorRefLocked(cursor_handle, client, false);
  return false;
}

// --- cursor records -----------------------------------------------------------------------------

void FSCursorService::releaseRecord(LocalCursor& rec) {
  if (rec.state.exchange(2) == 2) return;
  if (FSCursorPtr cur = rec.cursor) base::task::Start([cur] { cur->Release(); });
}

FSCursorService::LocalCursorPtr FSCursorService::lookupFSCursorLocked(uint64_t h) {
  auto it = cursors_.find(h);
  if (it == cursors_.end()) return nullptr;
  LocalCursorPtr rec = it->second;
  if (rec->cursor && rec->cursor->CheckReleased()) {
    releaseFSCursorLocked(h, rec, nullptr);
    return nullptr;
  }
  return rec;
}

void FSCursorService::enqueueLocked(const LocalCursor& rec, const Notice& notice) {
  bool any = false;
  for (uint64_t c : rec.clients) {
    auto it = clients_.find(c);
    if (it == clients_.end()) continue;
    it->second->tx_queue.push_back(notice);
    any = true;
  }
  if (any) broadcastLocked();
}

void FSCursorService::releaseFSCursorLocked(uint64_t h, LocalCursorPtr rec, Notice notice) {
  if (!rec) {
    auto it = cursors_.find(h);
    if (it == cursors_.end()) return;
    rec = it->second;
  }
  releaseRecord(*rec);
  if (rec->ops && *rec->ops != 0) ops_.erase(*rec->ops);
  cursors_.erase(h);
  if (!rec->clients.empty()) {
    if (!notice) {
      auto n = std::make_shared<wire::FSCursorChange>();
      n->cursor_handle_id = h;
      n->released = true;
      notice = std::move(n);
    }
    enqueueLocked(*rec, notice);
  }
  if (rec->parent != 0) {
    if (LocalCursorPtr parent = lookupFSCursorLocked(rec->parent)) {
      if (!rec->name.empty()) {
        if (parent->children) {
          auto it = parent->children->find(rec->name);
          if (it != parent->children->end() && it->second == h) {
            parent->children->erase(it);
            maybeReleaseFSCursorLocked(rec->parent, parent);
          }
        }
      } else if (parent->proxy && *parent->proxy == static_cast<int64_t>(h)) {
        parent->proxy.reset();
      }
    }
  }
  broadcastLocked();
}

void FSCursorService::maybeReleaseFSCursorLocked(uint64_t h, LocalCursorPtr rec) {
  if (h == 0) return;
  if (!rec) rec = lookupFSCursorLocked(h);
  if (!rec) return;
  if (rec->clients.empty() && (!rec->children || rec->children->empty())) {
    releaseFSCursorLocked(h, rec, nullptr);
  }
}

Error FSCursorService::removeFSCursorRefLocked(uint64_t k, uint64_t c, bool from_client) {
  if (k == 0) return ErrHandleIDZero();
  if (c == 0) return ErrClientIDZero();
  if (from_client) {
    auto cit = clients_.find(c);
    if (cit == clients_.end()) return nullptr;
    auto& held = cit->second->cursors;
    auto pos = std::find(held.begin(), held.end(), k);
    if (pos == held.end()) return nullptr;
    held.erase(pos);
  }
  auto it = cursors_.find(k);
  if (it == cursors_.end()) return nullptr;
  LocalCursorPtr rec = it->second;
  auto pos = std::find(rec->clients.begin(), rec->clients.end(), c);
  if (pos == rec->clients.end()) return nullptr;
  rec->clients.erase(pos);
  if (rec->clients.empty()) maybeReleaseFSCursorLocked(k, rec);
  return nullptr;
}

Result<FSCursorOpsPtr> FSCursorService::lookupCursorOpsLocked(uint64_t o) {
  auto it = ops_.find(o);
  if (it == ops_.end()) return base::errors::Fail(fserr::ErrReleased());
  if (it->second.ops->CheckReleased()) {
    ops_.erase(it);
    return base::errors::Fail(fserr::ErrReleased());
  }
  return it->second.ops;
}

FSCursorChangeCb FSCursorService::changeCallback(const LocalCursorPtr& rec, uint64_t h) {
  std::weak_ptr<FSCursorService> weak_svc = weak_from_this();
  std::weak_ptr<LocalCursor> weak_rec = rec;
  return [weak_svc, weak_rec, h](const FSCursorChange& ch) -> bool {
    auto svc = weak_svc.lock();
    auto r = weak_rec.lock();
    if (!svc || !r) return false;
    if (ch.Released) {
      int prev = r->state.exchange(2);
      if (prev != 1) return false;
      auto n = std::make_shared<wire::FSCursorChange>();
      n->cursor_handle_id = h;
      n->released = true;
      n->offset = ch.Offset;
      n->size = ch.Size;
      std::lock_guard l(svc->mtx_);
      svc->releaseFSCursorLocked(h, r, std::move(n));
      return true;
    }
    if (r->state.load() == 0) return true;
    if (r->state.load() == 2) return false;
    auto n = std::make_shared<wire::FSCursorChange>();
    n->cursor_handle_id = h;
    n->offset = ch.Offset;
    n->size = ch.Size;
    std::lock_guard l(svc->mtx_);
    svc->enqueueLocked(*r, n);
    return true;
  };
}

Error FSCursorService::ingestFSCursorLocked(Lock& l, uint64_t h,
                                            const std::function<Result<FSCursorPtr>()>& resolve,
                                            uint64_t parent, const std::string& name,
                                            uint64_t client) {
  auto rec = std::make_shared<LocalCursor>();
  rec->parent = parent;
  rec->name = name;
  rec->clients.push_back(client);
  if (!name.empty()) {
    cursors_[h] = rec;
    broadcastLocked();
  }
  l.unlock();
  Error err;
  FSCursorPtr cur;
  if (auto got = resolve(); !got) {
    err = got.error();
  } else if (!*got) {
    err = fserr::ErrReleased();
  } else {
    cur = *got;
  }
  if (!err) {
    cur->AddChangeCb(changeCallback(rec, h));
    int expect = 0;
    if (!rec->state.compare_exchange_strong(expect, 1)) err = fserr::ErrReleased();
  }
  l.lock();
  if (!err && !cursors_.contains(parent)) err = fserr::ErrReleased();
  bool was_released = rec->state.load() == 2;
  rec->cursor = cur;
  if (!err) {
    if (name.empty()) cursors_[h] = rec;
    return nullptr;
  }
  if (!name.empty()) {
    rec->clients.clear();
    auto it = cursors_.find(h);
    if (it != cursors_.end() && it->second == rec) {
      releaseFSCursorLocked(h, rec, nullptr);
    } else {
      releaseRecord(*rec);
    }
  } else {
    releaseRecord(*rec);
  }
  // Released before the cursor arrived (the service's Release): the cursor obtained goes too.
  if (was_released && cur && !cur->CheckReleased()) base::task::Start([cur] { cur->Release(); });
  return err;
}

// --- resolutions --------------------------------------------------------------------------------

Result<FSCursorService::Resolved> FSCursorService::resolveFSCursorProxy(const Context& ctx,
                                                                        uint64_t k, uint64_t c) {
  if (k == 0) return base::errors::Fail(ErrHandleIDZero());
  if (c == 0) return base::errors::Fail(ErrClientIDZero());
  const std::string caller = callerOf(ctx);
  Lock l(mtx_);
  for (;;) {
    if (!clientLocked(c, caller)) return base::errors::Fail(fserr::ErrReleased());
    LocalCursorPtr rec = lookupFSCursorLocked(k);
    if (!rec || !callerHoldsLocked(caller, k)) return base::errors::Fail(fserr::ErrReleased());
    if (!rec->cursor) {
      if (Error err = waitLocked(l, ctx)) return base::errors::Fail(err);
      continue;
    }
    if (rec->proxy) {
      if (*rec->proxy == 0) {
        if (Error err = waitLocked(l, ctx)) return base::errors::Fail(err);
        continue;
      }
      if (*rec->proxy == -1) return Resolved{};
      uint64_t x = static_cast<uint64_t>(*rec->proxy);
      auto it = cursors_.find(x);
      if (it != cursors_.end()) {
        LocalCursorPtr xrec = it->second;
        if (!xrec->cursor) {
          if (Error err = waitLocked(l, ctx)) return base::errors::Fail(err);
          continue;
        }
        if (!xrec->cursor->CheckReleased()) {
          addHoldLocked(c, x, *xrec);
          return Resolved{xrec->cursor, x};
        }
        releaseFSCursorLocked(x, xrec, nullptr);
      }
      rec->proxy.reset();
    }
    rec->proxy = 0;
    const uint64_t n = handle_ctr_++;
    bool none = false;
    FSCursorPtr base_cursor = rec->cursor;
    Error err = ingestFSCursorLocked(
        l, n,
        [&]() -> Result<FSCursorPtr> {
          auto got = base_cursor->GetProxyCursor(ctx);
          if (got && !*got) none = true;
          return got;
        },
        k, "", c);
    if (none) {
      rec->proxy = -1;
      broadcastLocked();
      return Resolved{};
    }
    if (err) {
      rec->proxy.reset();
      broadcastLocked();
      return base::errors::Fail(err);
    }
    rec->proxy = static_cast<int64_t>(n);
    FSCursorPtr got = cursors_[n]->cursor;
    bool kept = keepHoldLocked(c, caller, n);
    broadcastLocked();
    if (!kept) return base::errors::Fail(fserr::ErrReleased());
    return Resolved{got, n};
  }
}

Result<std::pair<FSCursorOpsPtr, uint64_t>> FSCursorService::resolveCursorOps(const Context& ctx,
                                                                             uint64_t k) {
  const std::string caller = callerOf(ctx);
  Lock l(mtx_);
  for (;;) {
    LocalCursorPtr rec = lookupFSCursorLocked(k);
    if (!rec || !callerHoldsLocked(caller, k)) return base::errors::Fail(fserr::ErrReleased());
    if (!rec->cursor) {
      if (Error err = waitLocked(l, ctx)) return base::errors::Fail(err);
      continue;
    }
    if (rec->ops) {
      if (*rec->ops == 0) {
        if (Error err = waitLocked(l, ctx)) return base::errors::Fail(err);
        continue;
      }
      auto it = ops_.find(*rec->ops);
      if (it != ops_.end() && !it->second.ops->CheckReleased()) {
        return std::pair{it->second.ops, *rec->ops};
      }
      ops_.erase(*rec->ops);
      rec->ops.reset();
    }
    rec->ops = 0;
    FSCursorPtr cur = rec->cursor;
    l.unlock();
    auto got = cur->GetCursorOps(ctx);
    l.lock();
    Error err;
    if (!got) {
      err = got.error();
    } else if (!*got) {
      err = fserr::ErrNotExist();
    } else if (rec->state.load() == 2 || !cursors_.contains(k) || cursors_[k] != rec) {
      // Released meanwhile: nothing is recorded for it.
      err = fserr::ErrReleased();
    }
    if (err) {
      rec->ops.reset();
      broadcastLocked();
      return base::errors::Fail(err);
    }
    const uint64_t o = handle_ctr_++;
    rec->ops = o;
    ops_[o] = OpsEntry{*got, k};
    broadcastLocked();
    return std::pair{*got, o};
  }
}

Result<FSCursorService::Resolved> FSCursorService::resolveFSCursorLookup(const Context& ctx,
                                                                         uint64_t k, uint64_t o,
                                                                         uint64_t c,
                                                                         const std::string& name) {
  if (k == 0 || o == 0) return base::errors::Fail(ErrHandleIDZero());
  if (c == 0) return base::errors::Fail(ErrClientIDZero());
  if (name.empty()) return base::errors::Fail(fserr::ErrEmptyPath());
  const std::string caller = callerOf(ctx);
  Lock l(mtx_);
  for (;;) {
    if (!clientLocked(c, caller)) return base::errors::Fail(fserr::ErrReleased());
    LocalCursorPtr rec = lookupFSCursorLocked(k);
    if (!rec || !rec->cursor || !rec->ops || *rec->ops != o) {
      return base::errors::Fail(fserr::ErrReleased());
    }
    if (k != kRootHandle &&
        std::find(rec->clients.begin(), rec->clients.end(), c) == rec->clients.end()) {
      return base::errors::Fail(fserr::ErrReleased());
    }
    if (rec->children) {
      auto cit = rec->children->find(name);
      if (cit != rec->children->end()) {
        const uint64_t x = cit->second;
        auto it = cursors_.find(x);
        if (it != cursors_.end()) {
          LocalCursorPtr xrec = it->second;
          if (!xrec->cursor) {
            if (Error err = waitLocked(l, ctx)) return base::errors::Fail(err);
            continue;
          }
          addHoldLocked(c, x, *xrec);
          return Resolved{xrec->cursor, x};
        }
        rec->children->erase(cit);
      }
    }
    auto ops = lookupCursorOpsLocked(o);
    if (!ops) return base::errors::Fail(ops.error());
    const uint64_t x = handle_ctr_++;
    if (!rec->children) rec->children.emplace();
    (*rec->children)[name] = x;
    FSCursorOpsPtr dir = *ops;
    Error err = ingestFSCursorLocked(
        l, x,
        [&]() -> Result<FSCursorPtr> {
          auto got = dir->Lookup(ctx, name);
          if (got && !*got) return base::errors::Fail(fserr::ErrNotExist());
          return got;
        },
        k, name, c);
    Resolved out;
    if (!err) {
      auto it = cursors_.find(x);
      if (it != cursors_.end()) out = Resolved{it->second->cursor, x};
      if (!keepHoldLocked(c, caller, x)) err = fserr::ErrReleased();
    }
    broadcastLocked();
    if (err) return base::errors::Fail(err);
    return out;
  }
}

Error FSCursorService::accessCursorOps(const Context& ctx, uint64_t o, const OpsFn& fn) {
  if (o == 0) return ErrHandleIDZero();
  FSCursorOpsPtr ops;
  {
    const std::string caller = callerOf(ctx);
    std::lock_guard l(mtx_);
    auto got = lookupCursorOpsLocked(o);
    if (!got) return got.error();
    // Served only to a caller that holds the cursor of these operations.
    if (!callerHoldsLocked(caller, ops_[o].cursor)) return fserr::ErrReleased();
    ops = *got;
  }
  return fn(ops);
}

// --- handle calls -------------------------------------------------------------------------------

Error FSCursorService::FSCursorClient(
    const wire::FSCursorClientRequest&,
    const std::shared_ptr<wire::VRPCFSCursorService_FSCursorClientStream>& strm) {
  const Context& ctx = strm->Context();
  auto client = std::make_shared<Client>();
  client->caller = callerOf(ctx);
  uint64_t id;
  base::wait::WaitCh ch;
  {
    std::lock_guard l(mtx_);
    id = handle_ctr_++;
    clients_[id] = client;
    ch = getWaitChLocked();
  }
  auto cleanup = [&] {
    std::lock_guard l(mtx_);
    std::vector<uint64_t> held = std::move(client->cursors);
    client->cursors.clear();
    for (uint64_t k : held) (void)removeFSCursorRefLocked(k, id, false);
    client->released = true;
    auto it = clients_.find(id);
    if (it != clients_.end() && it->second == client) clients_.erase(it);
  };
  Error result = [&]() -> Error {
    wire::FSCursorClientResponse init;
    auto& body = init.body.emplace<wire::FSCursorClientResponse_Init>().init.emplace();
    body.client_handle_id = id;
    body.cursor_handle_id = kRootHandle;
    if (Error err = strm->Send(init)) return err;
    for (;;) {
      if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) {
        return fserr::ErrContextCanceled();
      }
      std::vector<Notice> batch;
      bool released;
      {
        std::lock_guard l(mtx_);
        ch = getWaitChLocked();
        batch.swap(client->tx_queue);
        released = client->released;
      }
      if (released) return fserr::ErrReleased();
      for (const Notice& n : batch) {
        wire::FSCursorClientResponse msg;
        msg.body = wire::FSCursorClientResponse_CursorChange{*n};
        if (Error err = strm->Send(msg)) return err;
      }
    }
  }();
  cleanup();
  return result;
}

Result<wire::GetProxyCursorResponse> FSCursorService::GetProxyCursor(
    const Context& ctx, const wire::GetProxyCursorRequest& in) {
  wire::GetProxyCursorResponse out;
  auto got = resolveFSCursorProxy(ctx, in.cursor_handle_id, in.client_handle_id);
  if (!got) {
    SetFsError(out, got.error());
  } else {
    out.cursor_handle_id = got->handle;
  }
  return out;
}

Result<wire::GetCursorOpsResponse> FSCursorService::GetCursorOps(
    const Context& ctx, const wire::GetCursorOpsRequest& in) {
  if (in.cursor_handle_id == 0) return base::errors::Fail(ErrHandleIDZero());
  wire::GetCursorOpsResponse out;
  auto got = resolveCursorOps(ctx, in.cursor_handle_id);
  if (!got) {
    SetFsError(out, got.error());
    return out;
  }
  out.ops_handle_id = got->second;
  out.name = got->first->GetName();
  out.node_type = NodeTypeOf(got->first.get());
  return out;
}

Result<wire::ReleaseFSCursorResponse> FSCursorService::ReleaseFSCursor(
    const Context& ctx, const wire::ReleaseFSCursorRequest& in) {
  const std::string caller = callerOf(ctx);
  std::lock_guard l(mtx_);
  if (in.cursor_handle_id != 0 && in.client_handle_id != 0 &&
      !clientLocked(in.client_handle_id, caller)) {
    // Another caller's client: nothing changes.
    return wire::ReleaseFSCursorResponse();
  }
  if (Error err = removeFSCursorRefLocked(in.cursor_handle_id, in.client_handle_id, true)) {
    return base::errors::Fail(err);
  }
  return wire::ReleaseFSCursorResponse();
}

void FSCursorService::Release(bool release_root) {
  std::lock_guard l(mtx_);
  for (auto& [id, client] : clients_) {
    client->released = true;
    client->tx_queue.clear();
    client->cursors.clear();
  }
  clients_.clear();
  ops_.clear();
  for (auto it = cursors_.begin(); it != cursors_.end();) {
    if (it->first == kRootHandle && !release_root) {
      it->second->proxy.reset();
      it->second->ops.reset();
      it->second->children.reset();
      ++it;
      continue;
    }
    LocalCursor& rec = *it->second;
    releaseRecord(rec);
    rec.proxy.reset();
    rec.ops.reset();
    rec.clients.clear();
    it = cursors_.erase(it);
  }
  broadcastLocked();
}

// --- operations ---------------------------------------------------------------------------------

Result<wire::OpsGetPermissionsResponse> FSCursorService::OpsGetPermissions(
    const Context& ctx, const wire::OpsGetPermissionsRequest& in) {
  wire::OpsGetPermissionsResponse out;
  SetFsError(out, accessCursorOps(ctx, in.ops_handle_id, [&](const FSCursorOpsPtr& ops) {
               auto got = ops->GetPermissions(ctx);
               if (!got) return got.error();
               out.file_mode = *got;
               return Error();
             }));
  return out;
}

Result<wire::OpsSetPermissionsResponse> FSCursorService::OpsSetPermissions(
    const Context& ctx, const wire::OpsSetPermissionsRequest& in) {
  wire::OpsSetPermissionsResponse out;
  SetFsError(out, accessCursorOps(ctx, in.ops_handle_id, [&](const FSCursorOpsPtr& ops) {
               return ops->SetPermissions(ctx, in.file_mode, TimestampToTime(in.timestamp.get()));
             }));
  return out;
}

Result<wire::OpsGetSizeResponse> FSCursorService::OpsGetSize(const Context& ctx,
                                                             const wire::OpsGetSizeRequest& in) {
  wire::OpsGetSizeResponse out;
  SetFsError(out, accessCursorOps(ctx, in.ops_handle_id, [&](const FSCursorOpsPtr& ops) {
               auto got = ops->GetSize(ctx);
               if (!got) return got.error();
               out.size = *got;
               return Error();
             }));
  return out;
}

Result<wire::OpsGetModTimestampResponse> FSCursorService::OpsGetModTimestamp(
    const Context& ctx, const wire::OpsGetModTimestampRequest& in) {
  wire::OpsGetModTimestampResponse out;
  SetFsError(out, accessCursorOps(ctx, in.ops_handle_id, [&](const FSCursorOpsPtr& ops) {
               auto got = ops->GetModTimestamp(ctx);
               if (!got) return got.error();
               out.mod_timestamp = TimeToTimestamp(*got);
               return Error();
             }));
  return out;
}

Result<wire::OpsSetModTimestampResponse> FSCursorService::OpsSetModTimestamp(
    const Context& ctx, const wire::OpsSetModTimestampRequest& in) {
  wire::OpsSetModTimestampResponse out;
  SetFsError(out, accessCursorOps(ctx, in.ops_handle_id, [&](const FSCursorOpsPtr& ops) {
               return ops->SetModTimestamp(ctx, TimestampToTime(in.mod_timestamp.get()));
             }));
  return out;
}

Result<wire::OpsReadAtResponse> FSCursorService::OpsReadAt(const Context& ctx,
                                                           const wire::OpsReadAtRequest& in) {
  if (in.size < 0) return base::errors::Fail(ErrNegativeRead());
  const int64_t size = std::min(in.size, kMaxReadSize);
  wire::OpsReadAtResponse out;
  SetFsError(out, accessCursorOps(ctx, in.ops_handle_id, [&](const FSCursorOpsPtr& ops) {
               // Made only once the handle is known, at most one answer's worth.
               out.data.resize(static_cast<size_t>(size));
               auto [n, err] = ops->ReadAt(
                   ctx, in.offset,
                   std::span<uint8_t>(reinterpret_cast<uint8_t*>(out.data.data()), out.data.size()));
               if (err && !base::errors::Is(err, fserr::ErrEOF())) n = 0;
               n = std::clamp<int64_t>(n, 0, size);
               out.data.resize(static_cast<size_t>(n));
               return err;
             }));
  return out;
}

Result<wire::OpsGetOptimalWriteSizeResponse> FSCursorService::OpsGetOptimalWriteSize(
    const Context& ctx, const wire::OpsGetOptimalWriteSizeRequest& in) {
  wire::OpsGetOptimalWriteSizeResponse out;
  SetFsError(out, accessCursorOps(ctx, in.ops_handle_id, [&](const FSCursorOpsPtr& ops) {
               auto got = ops->GetOptimalWriteSize(ctx);
               if (!got) return got.error();
               out.optimal_write_size = *got;
               return Error();
             }));
  return out;
}

Result<wire::OpsWriteAtResponse> FSCursorService::OpsWriteAt(const Context& ctx,
                                                             const wire::OpsWriteAtRequest& in) {
  wire::OpsWriteAtResponse out;
  SetFsError(out, accessCursorOps(ctx, in.ops_handle_id, [&](const FSCursorOpsPtr& ops) {
               std::span<const uint8_t> data(reinterpret_cast<const uint8_t*>(in.data.data()),
                                             in.data.size());
               return ops->WriteAt(ctx, in.offset, data, TimestampToTime(in.timestamp.get()));
             }));
  return out;
}

Result<wire::OpsTruncateResponse> FSCursorService::OpsTruncate(
    const Context& ctx, const wire::OpsTruncateRequest& in) {
  wire::OpsTruncateResponse out;
  SetFsError(out, accessCursorOps(ctx, in.ops_handle_id, [&](const FSCursorOpsPtr& ops) {
               // A size the file system's signed sizes cannot hold is refused, the file untouched.
               if (in.nsize > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                 return ErrTruncateTooLarge();
               }
               return ops->Truncate(ctx, in.nsize, TimestampToTime(in.timestamp.get()));
             }));
  return out;
}

Result<wire::OpsLookupResponse> FSCursorService::OpsLookup(const Context& ctx,
                                                           const wire::OpsLookupRequest& in) {
  wire::OpsLookupResponse out;
  auto got = resolveFSCursorLookup(ctx, in.cursor_handle_id, in.ops_handle_id,
                                   in.client_handle_id, in.name);
  if (!got) {
    SetFsError(out, got.error());
  } else {
    out.cursor_handle_id = got->handle;
  }
  return out;
}

Error FSCursorService::OpsReaddirAll(
    const wire::OpsReaddirAllRequest& in,
    const std::shared_ptr<wire::VRPCFSCursorService_OpsReaddirAllStream>& strm) {
  const Context& ctx = strm->Context();
  Error err = accessCursorOps(ctx, in.ops_handle_id, [&](const FSCursorOpsPtr& ops) {
    return ops->ReaddirAll(ctx, in.skip, [&](const FSCursorDirent& ent) {
      wire::OpsReaddirAllResponse msg;
      msg.body = wire::OpsReaddirAllResponse_Dirent{NewFSCursorDirent(ent)};
      return strm->Send(msg);
    });
  });
  wire::OpsReaddirAllResponse last;
  if (err) {
    auto& member = last.body.emplace<wire::OpsReaddirAllResponse_UnixfsError>();
    if (auto rec = fserr::NewUnixFSError(err)) member.unixfs_error = std::move(*rec);
    return strm->Send(last);
  }
  last.body = wire::OpsReaddirAllResponse_Done{true};
  if (Error send = strm->Send(last)) return send;
  return strm->CloseSend();
}

Result<wire::OpsMknodResponse> FSCursorService::OpsMknod(const Context& ctx,
                                                         const wire::OpsMknodRequest& in) {
  wire::OpsMknodResponse out;
  SetFsError(out, accessCursorOps(ctx, in.ops_handle_id, [&](const FSCursorOpsPtr& ops) {
               NodeTypeFlags t = NodeTypeFlagsOf(in.node_type);
               return ops->Mknod(ctx, in.check_exist, in.names, t, in.permissions,
                                 TimestampToTime(in.timestamp.get()));
             }));
  return out;
}

Result<wire::OpsSymlinkResponse> FSCursorService::OpsSymlink(const Context& ctx,
                                                             const wire::OpsSymlinkRequest& in) {
  wire::OpsSymlinkResponse out;
  SetFsError(out, accessCursorOps(ctx, in.ops_handle_id, [&](const FSCursorOpsPtr& ops) {
               const auto& target = in.GetSymlink().GetTargetPath();
               return ops->Symlink(ctx, in.check_exist, in.name, target.nodes, target.absolute,
                                   TimestampToTime(in.timestamp.get()));
             }));
  return out;
}

Result<wire::OpsReadlinkResponse> FSCursorService::OpsReadlink(const Context& ctx,
                                                               const wire::OpsReadlinkRequest& in) {
  wire::OpsReadlinkResponse out;
  SetFsError(out, accessCursorOps(ctx, in.ops_handle_id, [&](const FSCursorOpsPtr& ops) {
               auto got = ops->Readlink(ctx, in.name);
               if (!got) return got.error();
               auto& path = out.symlink.emplace().target_path.emplace();
               path.nodes = got->parts;
               path.absolute = got->absolute;
               return Error();
             }));
  return out;
}

Result<wire::OpsRemoveResponse> FSCursorService::OpsRemove(const Context& ctx,
                                                           const wire::OpsRemoveRequest& in) {
  wire::OpsRemoveResponse out;
  SetFsError(out, accessCursorOps(ctx, in.ops_handle_id, [&](const FSCursorOpsPtr& ops) {
               return ops->Remove(ctx, in.names, TimestampToTime(in.timestamp.get()));
             }));
  return out;
}

// --- copy and move ------------------------------------------------------------------------------

template <class Resp, class Fn>
Result<bool> FSCursorService::twoHandles(const Context& ctx, uint64_t src, uint64_t second,
                                         bool test_released, Fn&& call, Resp& out) {
  FSCursorOpsPtr first;
  Error err = accessCursorOps(ctx, src, [&](const FSCursorOpsPtr& ops) {
    first = ops;
    return Error();
  });
  if (!err && test_released && first->CheckReleased()) err = fserr::ErrReleased();
  bool done = false;
  if (!err) {
    err = accessCursorOps(ctx, second, [&](const FSCursorOpsPtr& ops) {
      if (test_released && ops->CheckReleased()) return fserr::ErrReleased();
      Result<bool> got = call(first, ops);
      if (!got) return got.error();
      done = *got;
      return Error();
    });
  }
  SetFsError(out, err);
  if (!err) out.done = done;
  return done;
}

Result<wire::OpsCopyToResponse> FSCursorService::OpsCopyTo(const Context& ctx,
                                                           const wire::OpsCopyToRequest& in) {
  wire::OpsCopyToResponse out;
  Time ts = TimestampToTime(in.timestamp.get());
  (void)twoHandles(
      ctx, in.ops_handle_id, in.target_dir_ops_handle_id, false,
      [&](const FSCursorOpsPtr& src, const FSCursorOpsPtr& dir) {
        return src->CopyTo(ctx, dir, in.target_name, ts);
      },
      out);
  return out;
}

Result<wire::OpsCopyFromResponse> FSCursorService::OpsCopyFrom(
    const Context& ctx, const wire::OpsCopyFromRequest& in) {
  wire::OpsCopyFromResponse out;
  Time ts = TimestampToTime(in.timestamp.get());
  (void)twoHandles(
      ctx, in.src_cursor_ops_handle_id, in.ops_handle_id, false,
      [&](const FSCursorOpsPtr& src, const FSCursorOpsPtr& dir) {
        return dir->CopyFrom(ctx, in.name, src, ts);
      },
      out);
  return out;
}

Result<wire::OpsMoveToResponse> FSCursorService::OpsMoveTo(const Context& ctx,
                                                           const wire::OpsMoveToRequest& in) {
  wire::OpsMoveToResponse out;
  Time ts = TimestampToTime(in.timestamp.get());
  (void)twoHandles(
      ctx, in.ops_handle_id, in.target_dir_ops_handle_id, true,
      [&](const FSCursorOpsPtr& src, const FSCursorOpsPtr& dir) {
        return src->MoveTo(ctx, dir, in.target_name, ts);
      },
      out);
  return out;
}

Result<wire::OpsMoveFromResponse> FSCursorService::OpsMoveFrom(
    const Context& ctx, const wire::OpsMoveFromRequest& in) {
  wire::OpsMoveFromResponse out;
  Time ts = TimestampToTime(in.timestamp.get());
  (void)twoHandles(
      ctx, in.src_ops_handle_id, in.ops_handle_id, false,
      [&](const FSCursorOpsPtr& src, const FSCursorOpsPtr& dir) {
        return dir->MoveFrom(ctx, in.name, src, ts);
      },
      out);
  return out;
}

}  // namespace db::unixfs::rpc::server
