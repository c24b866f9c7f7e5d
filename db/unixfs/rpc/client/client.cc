#include "db/unixfs/rpc/client/client.h"

#include <algorithm>

#include "base/task/task.h"

namespace db::unixfs::rpc::client {

namespace fserr = db::unixfs::errors;
using base::errors::Fail;

const Error& ErrShortBuffer() {
  static const Error e = base::errors::New("short buffer");
  return e;
}
const Error& ErrNonInitFirst() {
  static const Error e =
      base::errors::New("unexpected non-init msg as first response to FSCursorClient");
  return e;
}
const Error& ErrEmptyClientID() {
  static const Error e =
      base::errors::New("unexpected empty client handle id in fs cursor client init");
  return e;
}
const Error& ErrEmptyRootCursor() {
  static const Error e =
      base::errors::New("unexpected empty root cursor handle id in fs cursor client init");
  return e;
}

namespace {

// The call's own error, else the reply's file-system error.
template <class Resp>
Error ReplyError(const Result<Resp>& r) {
  if (!r) return r.error();
  return fserr::ToGoError(r->unixfs_error.get());
}

}  // namespace

// --- root wrapper and connection ----------------------------------------------------------------

Result<FSCursorPtr> FSCursor::GetProxyCursor(const Context& ctx) {
  auto c = BuildFSCursorClient(ctx_, client_, &ctx);
  if (!c) return Fail(c.error());
  return FSCursorPtr(*c);
}

Result<FSHandlePtr> BuildFSHandle(const Context& ctx, ServiceClientPtr client) {
  auto root = std::make_shared<FSCursor>(ctx, std::move(client));
  FSHandlePtr h = NewFSHandle(root);
  if (!h) {
    root->Release();
    return Fail(fserr::ErrReleased());
  }
  return h;
}

Result<std::shared_ptr<FSCursorClient>> BuildFSCursorClient(const Context& ctx,
                                                            ServiceClientPtr client,
                                                            const Context* call_ctx) {
  auto [cctx, cancel] = base::context::WithCancel(ctx);
  auto strm = client->FSCursorClient(cctx, wire::FSCursorClientRequest());
  if (!strm) {
    cancel();
    return Fail(strm.error());
  }
  auto fail = [&, cancel = cancel](Error err) -> Result<std::shared_ptr<FSCursorClient>> {
    cancel();
    (*strm)->Close();
    return Fail(std::move(err));
  };
  // The connection lives under ctx, but the caller waiting for it gives up with its own context.
  base::context::StopFunc stop_wait;
  if (call_ctx) stop_wait = base::context::AfterFunc(*call_ctx, [cancel = cancel] { cancel(); });
  auto first = (*strm)->Recv();
  if (stop_wait) stop_wait();
  if (call_ctx && call_ctx->IsDone()) return fail(call_ctx->Err());
  if (!first) return fail(first.error());
  if (std::holds_alternative<wire::FSCursorClientResponse_UnixfsError>(first->body)) {
    if (Error err = fserr::ToGoError(&first->GetUnixfsError())) return fail(err);
  }
  if (!std::holds_alternative<wire::FSCursorClientResponse_Init>(first->body)) {
    return fail(ErrNonInitFirst());
  }
  const wire::FSClientInit& init = first->GetInit();
  if (init.client_handle_id == 0) return fail(ErrEmptyClientID());
  if (init.cursor_handle_id == 0) return fail(ErrEmptyRootCursor());

  auto conn = std::make_shared<FSCursorClient>(cctx, cancel, std::move(client),
                                               init.client_handle_id);
  conn->root_ = std::make_shared<remoteFSCursor>(conn, init.cursor_handle_id);
  conn->cursors_[init.cursor_handle_id] = conn->root_;
  base::task::Start([conn, s = *strm]() mutable { conn->execute(std::move(s)); });
  return conn;
}

void FSCursorClient::execute(std::shared_ptr<Stream> strm) {
  wire::FSCursorClientResponse msg;
  for (;;) {
    msg.Reset();
    if (strm->RecvTo(msg)) break;
    auto* change = std::get_if<wire::FSCursorClientResponse_CursorChange>(&msg.body);
    if (change && change->cursor_change) handleCursorChange(*change->cursor_change);
  }
  // Everything the connection made reports released before its context ends, so that whoever
  // waits on the context sees them released.
  {
    std::lock_guard l(mtx_);
    root_->released_.store(true);
    for (auto& [h, o] : ops_) o->released_.store(true);
    for (auto& [h, c] : cursors_) c->released_.store(true);
    ops_.clear();
    cursors_.clear();
    cursor_ops_.clear();
  }
  cancel_();
  strm->Close();
}

void FSCursorClient::handleCursorChange(const wire::FSCursorChange& ch) {
  if (ch.cursor_handle_id == 0) return;
  std::lock_guard l(mtx_);
  auto it = cursors_.find(ch.cursor_handle_id);
  if (it == cursors_.end()) return;
  std::shared_ptr<remoteFSCursor> cur = it->second;
  if (ch.released) {
    cur->released_.store(true);
    cursors_.erase(it);
    auto oit = cursor_ops_.find(ch.cursor_handle_id);
    if (oit != cursor_ops_.end()) {
      auto ops = ops_.find(oit->second);
      if (ops != ops_.end()) {
        ops->second->released_.store(true);
        ops_.erase(ops);
      }
      cursor_ops_.erase(oit);
    }
  }
  if (!cur->cbs_.empty()) {
    FSCursorChange notice = ToFSCursorChange(&ch);
    for (const auto& cb : cur->cbs_) (void)cb(notice);
  }
}

std::shared_ptr<remoteFSCursor> FSCursorClient::cursorLocked(uint64_t handle) {
  auto it = cursors_.find(handle);
  if (it != cursors_.end() && !it->second->CheckReleased()) return it->second;
  auto cur = std::make_shared<remoteFSCursor>(weak_from_this(), handle);
  cursors_[handle] = cur;
  return cur;
}

void FSCursorClient::Release() {
  root_->released_.store(true);
  cancel_();
}

// --- cursors ------------------------------------------------------------------------------------

Result<FSCursorPtr> remoteFSCursor::GetProxyCursor(const Context& ctx) {
  auto c = Owner();
  if (!c) return Fail(fserr::ErrReleased());
  wire::GetProxyCursorRequest req;
  req.cursor_handle_id = handle_;
  req.client_handle_id = c->client_handle_id_;
  auto r = c->client_->GetProxyCursor(ctx, req);
  if (Error err = ReplyError(r)) {
    if (err == fserr::ErrReleased()) Release();
    return Fail(err);
  }
  if (r->cursor_handle_id == 0) return FSCursorPtr();
  std::lock_guard l(c->mtx_);
  if (c->root_->CheckReleased()) return Fail(fserr::ErrReleased());
  return FSCursorPtr(c->cursorLocked(r->cursor_handle_id));
}

Result<FSCursorOpsPtr> remoteFSCursor::GetCursorOps(const Context& ctx) {
  auto c = Owner();
  if (!c || CheckReleased() || c->root_->CheckReleased()) return Fail(fserr::ErrReleased());
  wire::GetCursorOpsRequest req;
  req.cursor_handle_id = handle_;
  auto r = c->client_->GetCursorOps(ctx, req);
  if (Error err = ReplyError(r)) {
    if (err == fserr::ErrReleased()) Release();
    return Fail(err);
  }
  if (r->ops_handle_id == 0) return Fail(ErrHandleIDZero());
  std::lock_guard l(c->mtx_);
  if (CheckReleased() || c->root_->CheckReleased()) return Fail(fserr::ErrReleased());
  auto it = c->ops_.find(r->ops_handle_id);
  if (it != c->ops_.end() && !it->second->CheckReleased() && it->second->name_ == r->name &&
      it->second->node_type_ == r->node_type) {
    return FSCursorOpsPtr(it->second);
  }
  auto ops = std::make_shared<remoteFSCursorOps>(shared_from_this(), r->ops_handle_id, r->name,
                                                 r->node_type);
  auto prev = c->cursor_ops_.find(handle_);
  if (prev != c->cursor_ops_.end()) {
    auto old = c->ops_.find(prev->second);
    if (old != c->ops_.end()) {
      old->second->released_.store(true);
      c->ops_.erase(old);
    }
  }
  c->ops_[r->ops_handle_id] = ops;
  c->cursor_ops_[handle_] = r->ops_handle_id;
  return FSCursorOpsPtr(ops);
}

void remoteFSCursor::AddChangeCb(FSCursorChangeCb cb) {
  auto c = Owner();
  bool call_now = true;
  if (c) {
    std::lock_guard l(c->mtx_);
    if (!CheckReleased() && !c->root_->CheckReleased()) {
      cbs_.push_back(std::move(cb));
      call_now = false;
    }
  }
  if (call_now) {
    FSCursorChange ch;
    ch.Released = true;
    (void)cb(ch);
  }
}

void remoteFSCursor::Release() {
  if (released_.exchange(true)) return;
  auto c = Owner();
  if (!c) return;
  wire::ReleaseFSCursorRequest req;
  req.cursor_handle_id = handle_;
  req.client_handle_id = c->client_handle_id_;
  (void)c->client_->ReleaseFSCursor(c->ctx_, req);
}

// --- operations ---------------------------------------------------------------------------------

void remoteFSCursorOps::handleErr(const Error& err, bool take_lock) {
  if (err != fserr::ErrReleased()) return;
  auto c = c_->Owner();
  std::unique_lock<std::mutex> l;
  if (c && take_lock) l = std::unique_lock(c->mtx_);
  if (released_.exchange(true)) return;
  if (!c) return;
  auto it = c->ops_.find(handle_);
  if (it != c->ops_.end() && it->second.get() == this) c->ops_.erase(it);
}

template <class Req, class Call>
auto remoteFSCursorOps::unary(const Context& ctx, Req& req, Call&& call)
    -> decltype(call(std::declval<ServiceClient&>(), ctx, req)) {
  auto c = c_->Owner();
  if (!c || CheckReleased()) return Fail(fserr::ErrReleased());
  req.ops_handle_id = handle_;
  auto r = call(*c->client_, ctx, req);
  if (Error err = ReplyError(r)) {
    handleErr(err, true);
    return Fail(err);
  }
  return r;
}

Result<FileMode> remoteFSCursorOps::GetPermissions(const Context& ctx) {
  wire::OpsGetPermissionsRequest req;
  auto r = unary(ctx, req, [](ServiceClient& s, const Context& x, const auto& q) {
    return s.OpsGetPermissions(x, q);
  });
  if (!r) return Fail(r.error());
  return FileMode(r->file_mode);
}

Error remoteFSCursorOps::SetPermissions(const Context& ctx, FileMode mode, Time ts) {
  wire::OpsSetPermissionsRequest req;
  req.file_mode = mode;
  req.timestamp = TimeToTimestamp(ts);
  auto r = unary(ctx, req, [](ServiceClient& s, const Context& x, const auto& q) {
    return s.OpsSetPermissions(x, q);
  });
  return r ? Error() : r.error();
}

Result<uint64_t> remoteFSCursorOps::GetSize(const Context& ctx) {
  wire::OpsGetSizeRequest req;
  auto r = unary(ctx, req, [](ServiceClient& s, const Context& x, const auto& q) {
    return s.OpsGetSize(x, q);
  });
  if (!r) return Fail(r.error());
  return r->size;
}

Result<Time> remoteFSCursorOps::GetModTimestamp(const Context& ctx) {
  wire::OpsGetModTimestampRequest req;
  auto r = unary(ctx, req, [](ServiceClient& s, const Context& x, const auto& q) {
    return s.OpsGetModTimestamp(x, q);
  });
  if (!r) return Fail(r.error());
  return TimestampToTime(r->mod_timestamp.get());
}

Error remoteFSCursorOps::SetModTimestamp(const Context& ctx, Time mtime) {
  wire::OpsSetModTimestampRequest req;
  req.mod_timestamp = TimeToTimestamp(mtime);
  auto r = unary(ctx, req, [](ServiceClient& s, const Context& x, const auto& q) {
    return s.OpsSetModTimestamp(x, q);
  });
  return r ? Error() : r.error();
}

std::pair<int64_t, Error> remoteFSCursorOps::ReadAt(const Context& ctx, int64_t offset,
                                                    std::span<uint8_t> buf) {
  if (buf.empty()) return {0, ErrShortBuffer()};
  auto c = c_->Owner();
  if (!c || CheckReleased()) return {0, fserr::ErrReleased()};
  wire::OpsReadAtRequest req;
  req.ops_handle_id = handle_;
  req.offset = offset;
  req.size = static_cast<int64_t>(buf.size());
  auto r = c->client_->OpsReadAt(ctx, req);
  Error err = ReplyError(r);
  if (err && err != fserr::ErrEOF()) {
    handleErr(err, true);
    return {0, err};
  }
  size_t n = std::min(buf.size(), r->data.size());
  std::copy_n(reinterpret_cast<const uint8_t*>(r->data.data()), n, buf.begin());
  return {static_cast<int64_t>(n), err};
}

Result<int64_t> remoteFSCursorOps::GetOptimalWriteSize(const Context& ctx) {
  int64_t cached = optimal_write_size_.load();
  if (cached > 0) return cached;
  if (cached == -1) return int64_t(0);
  wire::OpsGetOptimalWriteSizeRequest req;
  auto r = unary(ctx, req, [](ServiceClient& s, const Context& x, const auto& q) {
    return s.OpsGetOptimalWriteSize(x, q);
  });
  if (!r) return Fail(r.error());
  int64_t size = r->optimal_write_size;
  int64_t expect = 0;
  if (size > 0) {
    optimal_write_size_.compare_exchange_strong(expect, size);
  } else if (size == 0) {
    optimal_write_size_.compare_exchange_strong(expect, -1);
  }
  return size;
}

Error remoteFSCursorOps::WriteAt(const Context& ctx, int64_t offset,
                                 std::span<const uint8_t> data, Time ts) {
  wire::OpsWriteAtRequest req;
  req.offset = offset;
  req.data.assign(reinterpret_cast<const char*>(data.data()), data.size());
  req.timestamp = TimeToTimestamp(ts);
  auto r = unary(ctx, req, [](ServiceClient& s, const Context& x, const auto& q) {
    return s.OpsWriteAt(x, q);
  });
  return r ? Error() : r.error();
}

Error remoteFSCursorOps::Truncate(const Context& ctx, uint64_t size, Time ts) {
  wire::OpsTruncateRequest req;
  req.nsize = size;
  req.timestamp = TimeToTimestamp(ts);
  auto r = unary(ctx, req, [](ServiceClient& s, const Context& x, const auto& q) {
    return s.OpsTruncate(x, q);
  });
  return r ? Error() : r.error();
}

Result<FSCursorPtr> remoteFSCursorOps::Lookup(const Context& ctx, const std::string& name) {
  auto c = c_->Owner();
  if (!c || CheckReleased()) return Fail(fserr::ErrReleased());
  wire::OpsLookupRequest req;
  req.cursor_handle_id = c_->GetCursorHandleID();
  req.ops_handle_id = handle_;
  req.client_handle_id = c->client_handle_id_;
  req.name = name;
  auto r = c->client_->OpsLookup(ctx, req);
  Error err = ReplyError(r);
  std::lock_guard l(c->mtx_);
  if (c->root_->CheckReleased()) return Fail(fserr::ErrReleased());
  if (err) {
    handleErr(err, false);
    return Fail(err);
  }
  if (r->cursor_handle_id == 0) return Fail(ErrHandleIDZero());
  return FSCursorPtr(c->cursorLocked(r->cursor_handle_id));
}

Error remoteFSCursorOps::ReaddirAll(const Context& ctx, uint64_t skip, const ReaddirCb& cb) {
  auto c = c_->Owner();
  if (!c || CheckReleased()) return fserr::ErrReleased();
  wire::OpsReaddirAllRequest req;
  req.ops_handle_id = handle_;
  req.skip = skip;
  auto strm = c->client_->OpsReaddirAll(ctx, req);
  if (!strm) return strm.error();
  Error result = [&]() -> Error {
    wire::OpsReaddirAllResponse msg;
    for (;;) {
      msg.Reset();
      if (Error err = (*strm)->RecvTo(msg)) return err;
      if (auto* e = std::get_if<wire::OpsReaddirAllResponse_UnixfsError>(&msg.body)) {
        if (Error err = fserr::ToGoError(e->unixfs_error.get())) {
          handleErr(err, true);
          return err;
        }
      } else if (auto* d = std::get_if<wire::OpsReaddirAllResponse_Done>(&msg.body)) {
        if (d->done) return nullptr;
      } else if (auto* ent = std::get_if<wire::OpsReaddirAllResponse_Dirent>(&msg.body)) {
        if (ent->dirent && ent->dirent->node_type != block::NodeType_UNKNOWN) {
          if (Error err = cb(DirentRecord(ent->dirent.get()))) return err;
        }
      }
    }
  }();
  (*strm)->Close();
  return result;
}

Error remoteFSCursorOps::Mknod(const Context& ctx, bool check_exist,
                               const std::vector<std::string>& names,
                               const FSCursorNodeType& node_type, FileMode perms, Time ts) {
  wire::OpsMknodRequest req;
  req.check_exist = check_exist;
  req.names = names;
  req.node_type = NodeTypeOf(&node_type);
  req.permissions = perms;
  req.timestamp = TimeToTimestamp(ts);
  auto r = unary(ctx, req, [](ServiceClient& s, const Context& x, const auto& q) {
    return s.OpsMknod(x, q);
  });
  return r ? Error() : r.error();
}

Error remoteFSCursorOps::MknodWithContent(const Context&, const std::string&,
                                          const FSCursorNodeType&, int64_t, const ReadFn&,
                                          FileMode, Time) {
  if (CheckReleased()) return fserr::ErrReleased();
  return fserr::ErrReadOnly();
}

Error remoteFSCursorOps::Symlink(const Context& ctx, bool check_exist, const std::string& name,
                                 const Path& target, bool target_absolute, Time ts) {
  wire::OpsSymlinkRequest req;
  req.check_exist = check_exist;
  req.name = name;
  auto& path = req.symlink.emplace().target_path.emplace();
  path.nodes = target;
  path.absolute = target_absolute;
  req.timestamp = TimeToTimestamp(ts);
  auto r = unary(ctx, req, [](ServiceClient& s, const Context& x, const auto& q) {
    return s.OpsSymlink(x, q);
  });
  return r ? Error() : r.error();
}

Result<LinkTarget> remoteFSCursorOps::Readlink(const Context& ctx, const std::string& name) {
  wire::OpsReadlinkRequest req;
  req.name = name;
  auto r = unary(ctx, req, [](ServiceClient& s, const Context& x, const auto& q) {
    return s.OpsReadlink(x, q);
  });
  if (!r) return Fail(r.error());
  const auto& path = r->GetSymlink().GetTargetPath();
  return LinkTarget{path.nodes, path.absolute};
}

Error remoteFSCursorOps::Remove(const Context& ctx, const std::vector<std::string>& names,
                                Time ts) {
  wire::OpsRemoveRequest req;
  req.names = names;
  req.timestamp = TimeToTimestamp(ts);
  auto r = unary(ctx, req, [](ServiceClient& s, const Context& x, const auto& q) {
    return s.OpsRemove(x, q);
  });
  return r ? Error() : r.error();
}

template <class Req, class Call>
Result<bool> remoteFSCursorOps::twoSided(const Context& ctx, const FSCursorOpsPtr& other,
                                         Req& req, uint64_t& other_field, Call&& call) {
  auto c = c_->Owner();
  if (!c || CheckReleased()) return Fail(fserr::ErrReleased());
  auto peer = std::dynamic_pointer_cast<remoteFSCursorOps>(other);
  if (!peer || peer->CheckReleased() || peer->c_->Owner() != c) return false;
  req.ops_handle_id = handle_;
  other_field = peer->handle_;
  auto r = call(*c->client_, ctx, req);
  if (Error err = ReplyError(r)) {
    peer->handleErr(err, true);
    handleErr(err, true);
    return Fail(err);
  }
  return r->done;
}

Result<bool> remoteFSCursorOps::CopyTo(const Context& ctx, const FSCursorOpsPtr& target_dir,
                                       const std::string& target_name, Time ts) {
  wire::OpsCopyToRequest req;
  req.target_name = target_name;
  return twoSided(ctx, target_dir, req, req.target_dir_ops_handle_id,
                  [&](ServiceClient& s, const Context& x, wire::OpsCopyToRequest& q) {
                    q.timestamp = TimeToTimestamp(ts);
                    return s.OpsCopyTo(x, q);
                  });
}

Result<bool> remoteFSCursorOps::CopyFrom(const Context& ctx, const std::string& name,
                                         const FSCursorOpsPtr& src, Time ts) {
  wire::OpsCopyFromRequest req;
  req.name = name;
  return twoSided(ctx, src, req, req.src_cursor_ops_handle_id,
                  [&](ServiceClient& s, const Context& x, wire::OpsCopyFromRequest& q) {
                    q.timestamp = TimeToTimestamp(ts);
                    return s.OpsCopyFrom(x, q);
                  });
}

Result<bool> remoteFSCursorOps::MoveTo(const Context& ctx, const FSCursorOpsPtr& target_dir,
                                       const std::string& target_name, Time ts) {
  wire::OpsMoveToRequest req;
  req.target_name = target_name;
  return twoSided(ctx, target_dir, req, req.target_dir_ops_handle_id,
                  [&](ServiceClient& s, const Context& x, wire::OpsMoveToRequest& q) {
                    q.timestamp = TimeToTimestamp(ts);
                    return s.OpsMoveTo(x, q);
                  });
}

Result<bool> remoteFSCursorOps::MoveFrom(const Context& ctx, const std::string& name,
                                         const FSCursorOpsPtr& src, Time ts) {
  wire::OpsMoveFromRequest req;
  req.name = name;
  return twoSided(ctx, src, req, req.src_ops_handle_id,
                  [&](ServiceClient& s, const Context& x, wire::OpsMoveFromRequest& q) {
                    q.timestamp = TimeToTimestamp(ts);
                    return s.OpsMoveFrom(x, q);
                  });
}

}  // namespace db::unixfs::rpc::client
