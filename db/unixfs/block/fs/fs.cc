#include "db/unixfs/block/fs/fs.h"

namespace db::unixfs::block::fs {

namespace be = base::errors;
namespace ue = unixfs::errors;
using base::context::Background;

namespace {

FSCursorChange releaseNotice(FSCursorPtr c) {
  FSCursorChange ch;
  ch.Cursor = std::move(c);
  ch.Released = true;
  return ch;
}

bool isCanceled(const Error& err) {
  return be::Is(err, base::context::Canceled()) ||
         be::Is(err, base::context::DeadlineExceeded());
}

}  // namespace

FSPtr NewFS(const Context& ctx, NodeType root_type, db::bucket::lookup::Cursor bls,
            std::shared_ptr<unixfs::FSWriter> writer) {
  return std::make_shared<FS>(ctx, root_type, std::move(bls), std::move(writer));
}

FS::FS(const Context& ctx, NodeType root_type, db::bucket::lookup::Cursor bls,
       std::shared_ptr<unixfs::FSWriter> writer)
    : writer_(std::move(writer)), root_type_(root_type), bls_(std::move(bls)) {
  std::tie(ctx_, cancel_) = base::context::WithCancel(ctx);
}

void FS::AddChangeCb(FSCursorChangeCb cb) {
  if (!cb) return;
  {
    auto rel = rmtx_.Lock(ctx_, true);
    if (rel && !released_.load()) {
      cbs_.push_back(std::move(cb));
      return;
    }
  }
  cb(releaseNotice(shared_from_this()));
}

Result<FSCursorPtr> FS::GetProxyCursor(const Context& ctx) {
  auto rel = rmtx_.Lock(ctx, true);
  if (!rel) return be::Fail(rel.error());
  auto root = rootCursorLocked();
  if (!root) return be::Fail(root.error());
  return FSCursorPtr(*root);
}

void FS::Release() {
  if (released_.exchange(true)) return;
  cancel_();
  FSCursorChangeCbSlice cbs;
  {
    auto rel = rmtx_.Lock(Background(), true);
    cbs = std::move(cbs_);
    cbs_.clear();
    if (root_) {
      CursorPtr root = std::move(root_);
      root_ = nullptr;
      root->releaseLocked();
    }
    bls_.Release();
  }
  CallCbs(std::move(cbs), releaseNotice(shared_from_this()));
}

Error FS::UpdateRootRef(const Context& ctx, const BlockRef* ref) {
  auto rel = rmtx_.Lock(ctx, true);
  if (!rel) return rel.error();
  return UpdateRootRefLocked(ref);
}

Result<RootTx> FS::BuildRootTxLocked() {
  if (released_.load()) return be::Fail(ue::ErrReleased());
  auto [tx, at] = bls_.BuildTransactionWithStore(nullptr, nullptr);
  auto tree = FSTree::New(ctx_, at, root_type_);
  if (!tree) return be::Fail(tree.error());
  return RootTx{std::move(tx), std::move(*tree)};
}

Error FS::UpdateRootRefLocked(const BlockRef* ref) {
  if (released_.load()) return ue::ErrReleased();
  db::bucket::ObjectRef cur = bls_.GetRef();
  const BlockRef* have = cur.root_ref.get();
  if (db::block::EqualsRef(have, ref)) return nullptr;
  bls_.SetRootRef(ref);
  if (root_) {
    CursorPtr root = std::move(root_);
    root_ = nullptr;
    root->releaseLocked();
  }
  return nullptr;
}

void FS::reportError(const Error& err) {
  if (writer_ && err && !isCanceled(err) && !be::Is(err, ue::ErrNotExist())) {
    writer_->FilesystemError(err);
  }
}

Result<CursorPtr> FS::rootCursorLocked() {
  if (released_.load()) return be::Fail(ue::ErrReleased());
  if (root_ && !root_->CheckReleased()) return root_;
  root_ = nullptr;
  auto rt = BuildRootTxLocked();
  if (!rt) return be::Fail(rt.error());
  CursorPtr root = newCursorLocked(nullptr, "", std::move(rt->tree), std::move(rt->tx));
  root_ = root;
  std::weak_ptr<FS> wfs = weak_from_this();
  std::weak_ptr<Cursor> wroot = root;
  // Clears the root cursor once it is released; runs under the lock.
  root->cbs_.push_back([wfs, wroot](const FSCursorChange& ch) {
    auto self = wfs.lock();
    auto r = wroot.lock();
    if (!self || !r || self->released_.load() || self->root_ != r) return false;
    if (ch.Released && ch.Cursor.get() == r.get()) {
      self->root_ = nullptr;
      return false;
    }
    return true;
  });
  return root;
}

CursorPtr FS::newCursorLocked(const CursorPtr& parent, std::string name, FSTreePtr tree,
                              db::block::TxPtr tx) {
  auto c = std::make_shared<Cursor>(shared_from_this(), parent, std::move(name));
  if (parent) {
    if (parent->released_.load()) {
      c->released_.store(true);
      return c;
    }
    std::weak_ptr<Cursor> wc = c;
    // Releases the child with its parent; runs under the lock.
    parent->cbs_.push_back([wc](const FSCursorChange& ch) {
      auto child = wc.lock();
      if (!child || child->released_.load()) return false;
      if (ch.Released) {
        child->releaseLocked();
        return false;
      }
      return true;
    });
  }
  if (tree) c->ops_ = std::make_shared<Ops>(c, std::move(tree), std::move(tx));
  return c;
}

// --- cursors ------------------------------------------------------------------------------------

void Cursor::AddChangeCb(FSCursorChangeCb cb) {
  if (!cb) return;
  auto rel = fs_->rmtx_.Lock(Background(), true);
  if (!released_.load()) {
    cbs_.push_back(std::move(cb));
    return;
  }
  cb(releaseNotice(shared_from_this()));
}

Result<FSCursorOpsPtr> Cursor::GetCursorOps(const Context& ctx) {
  if (released_.load()) return be::Fail(ue::ErrReleased());
  auto rel = fs_->rmtx_.Lock(ctx, true);
  if (!rel) return be::Fail(rel.error());
  if (released_.load()) return be::Fail(ue::ErrReleased());
  auto ops = resolveLocked();
  if (!ops) {
    releaseLocked();
    return be::Fail(ops.error());
  }
  if (!*ops) {
    releaseLocked();
    return be::Fail(ue::ErrReleased());
  }
  return FSCursorOpsPtr(*ops);
}

void Cursor::Release() {
  if (released_.load()) return;
  auto rel = fs_->rmtx_.Lock(Background(), true);
  releaseLocked();
}

void Cursor::releaseLocked() {
  if (released_.exchange(true)) return;
  FSCursorChangeCbSlice cbs = std::move(cbs_);
  cbs_.clear();
  if (ops_) {
    ops_->Release();
    ops_ = nullptr;
  }
  CallCbs(std::move(cbs), releaseNotice(shared_from_this()));
}

Result<OpsPtr> Cursor::resolveLocked() {
  if (released_.load()) return be::Fail(ue::ErrReleased());
  if (ops_ && !ops_->CheckReleased()) return ops_;
  ops_ = nullptr;
  if (!parent_) {
    auto rt = fs_->BuildRootTxLocked();
    if (!rt) return be::Fail(rt.error());
    ops_ = std::make_shared<Ops>(shared_from_this(), std::move(rt->tree), std::move(rt->tx));
    return ops_;
  }
  auto pops = parent_->resolveLocked();
  if (!pops) return pops;
  if (!*pops) return be::Fail(ue::ErrReleased());
  DirentPtr d;
  Error err;
  {
    std::lock_guard tl((*pops)->tree_mu_);
    std::tie(d, err) = (*pops)->tree_->Lookup(name_);
  }
  if (err) {
    fs_->reportError(err);
    return be::Fail(err);
  }
  db::block::RefPtr ref = d ? db::block::Clone(d->rec.node_ref.get()) : nullptr;
  NodeType t = d ? d->rec.node_type : NodeType_UNKNOWN;
  auto [tx, at] = fs_->bls_.BuildTransactionAtRefWithStore(nullptr, ref, nullptr);
  auto tree = FSTree::New(fs_->ctx_, at, t);
  if (!tree) {
    if (!isCanceled(tree.error())) fs_->reportError(tree.error());
    return be::Fail(tree.error());
  }
  ops_ = std::make_shared<Ops>(shared_from_this(), std::move(*tree), std::move(tx));
  return ops_;
}

Result<std::shared_ptr<const Path>> Cursor::path(const Context& ctx, bool locked) {
  if (!parent_) return std::make_shared<const Path>();
  if (auto p = path_.load()) return p;
  util::csync::Release rel;
  if (!locked) {
    auto got = fs_->rmtx_.Lock(ctx, true);
    if (!got) return be::Fail(got.error());
    rel = std::move(*got);
    if (auto p = path_.load()) return p;
  }
  std::vector<Cursor*> chain;
  Path built;
  for (Cursor* c = this; c;) {
    chain.push_back(c);
    if (!c->parent_) break;
    if (auto pp = c->parent_->path_.load()) {
      built = *pp;
      break;
    }
    c = c->parent_.get();
  }
  std::shared_ptr<const Path> out = std::make_shared<const Path>(built);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
    Cursor* c = *it;
    if (c->name_.empty()) continue;
    built.push_back(c->name_);
    out = std::make_shared<const Path>(built);
    c->path_.store(out);
  }
  return out;
}

// --- operations ---------------------------------------------------------------------------------

Ops::Ops(CursorPtr cursor, FSTreePtr tree, db::block::TxPtr btx)
    : cursor_(std::move(cursor)), tree_(std::move(tree)), btx_(std::move(btx)) {
  if (tree_ && tree_->Type() == NodeType_FILE) {
    auto h = tree_->BuildFileHandle(cursor_->fs_->ctx_);
    if (h) file_ = std::move(*h);
  }
}

Ops::~Ops() {
  if (file_) file_->Close();
}

void Ops::Release() {
  if (released_.exchange(true)) return;
  std::lock_guard l(file_mu_);
  if (file_) file_->Close();
}

db::block::RefPtr Ops::GetNodeRef() const { return tree_ ? tree_->GetCursorRef() : nullptr; }

Result<unixfs::FSWriter*> Ops::writer() {
  unixfs::FSWriter* w = cursor_->fs_->writer_.get();
  if (!w) return be::Fail(ue::ErrReadOnly());
  return w;
}

Result<std::vector<Path>> Ops::childPaths(const Context& ctx,
                                          const std::vector<std::string>& names) {
  auto base = cursor_->GetPath(ctx);
  if (!base) return be::Fail(base.error());
  std::vector<Path> out;
  out.reserve(names.size());
  for (const std::string& n : names) {
    Path p = **base;
    p.push_back(n);
    out.push_back(std::move(p));
  }
  return out;
}

Error Ops::afterWrite(Error err) {
  if (err) Release();
  return err;
}

Result<Time> Ops::GetModTimestamp(const Context&) {
  if (released_.load()) return be::Fail(ue::ErrReleased());
  const FSNodeBlock& n = *tree_->GetFSNode();
  if (!n.rec.mod_time) return Time(std::chrono::sys_time<std::chrono::nanoseconds>());
  return FromTimestamp(n.rec.mod_time.get());
}

Result<FileMode> Ops::GetPermissions(const Context&) {
  if (released_.load()) return be::Fail(ue::ErrReleased());
  return tree_->GetPermissions();
}

Result<uint64_t> Ops::GetSize(const Context&) {
  if (released_.load()) return be::Fail(ue::ErrReleased());
  const FSNodeBlock& n = *tree_->GetFSNode();
  if (n.Type() == NodeType_SYMLINK) {
    const FSPath* p = n.symlink && n.symlink->target ? &n.symlink->target->rec : nullptr;
    return JoinPath(p ? p->nodes : Path{}, p && p->absolute).size();
  }
  return n.file ? n.file->rec.total_size : 0;
}

Result<FSCursorPtr> Ops::Lookup(const Context& ctx, const std::string& name) {
  if (released_.load()) return be::Fail(ue::ErrReleased());
  FSTree::CursorResult got;
  {
    std::lock_guard tl(tree_mu_);
    got = tree_->LookupFollowDirentAsCursor(name);
  }
  if (got.err) return be::Fail(got.err);
  if (!got.dirent) return be::Fail(ue::ErrNotExist());
  FS& fs = *cursor_->fs_;
  auto rel = fs.rmtx_.Lock(ctx, true);
  if (!rel) return be::Fail(rel.error());
  db::block::TxPtr tx;
  db::block::Cursor at;
  if (got.cursor && got.cursor.GetTransaction() == btx_) {
    at = got.cursor.DetachRecursive(true, false, false);
    tx = at.GetTransaction();
  } else {
    std::tie(tx, at) = fs.bls_.BuildTransactionAtRefWithStore(
        nullptr, db::block::Clone(got.dirent->rec.node_ref.get()), nullptr);
  }
  auto tree = FSTree::New(fs.ctx_, at, got.dirent->rec.node_type);
  FSTreePtr t = tree ? std::move(*tree) : nullptr;
  return FSCursorPtr(fs.newCursorLocked(cursor_, name, std::move(t), std::move(tx)));
}

std::pair<int64_t, Error> Ops::ReadAt(const Context&, int64_t offset, std::span<uint8_t> buf) {
  if (released_.load()) return {0, ue::ErrReleased()};
  if (!file_) return {0, ue::ErrNotFile()};
  std::lock_guard l(file_mu_);
  if (released_.load()) return {0, ue::ErrReleased()};
  if (file_->Size() == 0) return {0, ue::ErrEOF()};
  if (buf.empty()) return {0, nullptr};
  auto pos = file_->Seek(offset, 0);
  if (!pos) return {0, pos.error()};
  size_t got = 0;
  while (got < buf.size()) {
    auto [n, err] = file_->Read(buf.subspan(got));
    got += n;
    if (err) {
      if (err == db::block::file::ErrEOF || err == ue::ErrEOF() ||
          be::Is(err, proto::runtime::ErrUnexpectedEOF)) {
        return {static_cast<int64_t>(got), ue::ErrEOF()};
      }
      return {static_cast<int64_t>(got), err};
    }
    if (n == 0) break;
  }
  if (got < buf.size()) return {static_cast<int64_t>(got), ue::ErrEOF()};
  return {static_cast<int64_t>(got), nullptr};
}

Error Ops::ReaddirAll(const Context&, uint64_t skip, const ReaddirCb& cb) {
  if (released_.load()) return ue::ErrReleased();
  // The entries are taken under the tree lock and passed on without it, so that the callback may
  // use these operations again.
  std::vector<DirentPtr> entries;
  {
    std::lock_guard tl(tree_mu_);
    auto stream = tree_->Readdir();
    if (!stream) return stream.error();
    if (!*stream) return nullptr;
    if (skip > 0) (*stream)->Skip(static_cast<int64_t>(std::min<uint64_t>(skip, INT64_MAX / 2)));
    while ((*stream)->Next()) {
      if (DirentPtr d = (*stream)->GetEntry()) entries.push_back(std::move(d));
    }
  }
  for (const DirentPtr& d : entries) {
    if (Error err = cb(*d)) return err;
  }
  return nullptr;
}

Result<LinkTarget> Ops::Readlink(const Context&, const std::string& name) {
  FSTreePtr t = tree_;
  if (!name.empty()) {
    std::lock_guard tl(tree_mu_);
    auto got = tree_->LookupFollowDirent(name);
    if (got.err) return be::Fail(got.err);
    if (!got.tree) return be::Fail(ue::ErrNotExist());
    t = got.tree;
  }
  if (!t || t->Type() != NodeType_SYMLINK) return be::Fail(ue::ErrNotSymlink());
  const FSNodeBlock& n = *t->GetFSNode();
  LinkTarget out;
  if (n.symlink && n.symlink->target) {
    out.parts = n.symlink->target->rec.nodes;
    out.absolute = n.symlink->target->rec.absolute;
  }
  return out;
}

Error Ops::Remove(const Context& ctx, const std::vector<std::string>& names, Time ts) {
  if (released_.load()) return ue::ErrReleased();
  auto w = writer();
  if (!w) return w.error();
  auto paths = childPaths(ctx, names);
  if (!paths) return paths.error();
  if (Error err = afterWrite((*w)->Remove(ctx, *paths, ts))) return err;
  if (!released_.load()) {
    // Keeps a listing on these operations in line until the new root arrives.
    std::lock_guard tl(tree_mu_);
    auto rm = tree_->Remove(names, ToTimestamp(ts, false));
    if (!rm) Release();
  }
  return nullptr;
}

Error Ops::SetModTimestamp(const Context& ctx, Time mtime) {
  if (released_.load()) return ue::ErrReleased();
  auto w = writer();
  if (!w) return w.error();
  auto p = cursor_->GetPath(ctx);
  if (!p) return p.error();
  return afterWrite((*w)->SetModTimestamp(ctx, {**p}, mtime));
}

Error Ops::SetPermissions(const Context& ctx, FileMode mode, Time ts) {
  if (released_.load()) return ue::ErrReleased();
  auto w = writer();
  if (!w) return w.error();
  auto p = cursor_->GetPath(ctx);
  if (!p) return p.error();
  return afterWrite((*w)->SetPermissions(ctx, {**p}, mode, ts));
}

Error Ops::WriteAt(const Context& ctx, int64_t offset, std::span<const uint8_t> data, Time ts) {
  if (released_.load()) return ue::ErrReleased();
  if (!file_) return ue::ErrNotFile();
  auto w = writer();
  if (!w) return w.error();
  auto p = cursor_->GetPath(ctx);
  if (!p) return p.error();
  return afterWrite((*w)->WriteAt(ctx, **p, offset, data, ts));
}

Error Ops::Truncate(const Context& ctx, uint64_t size, Time ts) {
  if (released_.load()) return ue::ErrReleased();
  if (!file_) return ue::ErrNotFile();
  auto w = writer();
  if (!w) return w.error();
  auto p = cursor_->GetPath(ctx);
  if (!p) return p.error();
  return afterWrite((*w)->Truncate(ctx, **p, static_cast<int64_t>(size), ts));
}

Error Ops::Mknod(const Context& ctx, bool, const std::vector<std::string>& names,
                 const FSCursorNodeType& t, FileMode perms, Time ts) {
  if (released_.load()) return ue::ErrReleased();
  auto w = writer();
  if (!w) return w.error();
  auto paths = childPaths(ctx, names);
  if (!paths) return paths.error();
  return afterWrite((*w)->Mknod(ctx, *paths, t, perms, ts));
}

Error Ops::MknodWithContent(const Context& ctx, const std::string& name, const FSCursorNodeType& t,
                            int64_t data_len, const ReadFn& rdr, FileMode perms, Time ts) {
  if (released_.load()) return ue::ErrReleased();
  auto w = writer();
  if (!w) return w.error();
  auto paths = childPaths(ctx, {name});
  if (!paths) return paths.error();
  return afterWrite((*w)->MknodWithContent(ctx, (*paths)[0], t, data_len, rdr, perms, ts));
}

Error Ops::Symlink(const Context& ctx, bool, const std::string& name, const Path& target,
                   bool target_absolute, Time ts) {
  if (released_.load()) return ue::ErrReleased();
  auto w = writer();
  if (!w) return w.error();
  auto paths = childPaths(ctx, {name});
  if (!paths) return paths.error();
  return afterWrite((*w)->Symlink(ctx, (*paths)[0], target, target_absolute, ts));
}

Result<bool> Ops::moveOrCopy(const Context& ctx, const FSCursorOpsPtr& target_dir,
                             const std::string& target_name, Time ts, bool move) {
  auto* target = dynamic_cast<Ops*>(target_dir.get());
  FS& fs = *cursor_->fs_;
  if (!target || target->cursor_->fs_.get() != &fs || !fs.writer_) return false;
  auto src = cursor_->GetPath(ctx);
  if (!src) return be::Fail(src.error());
  auto dst_dir = target->cursor_->GetPath(ctx);
  if (!dst_dir) return be::Fail(dst_dir.error());
  Path dst = **dst_dir;
  dst.push_back(target_name);
  Error err = move ? fs.writer_->Rename(ctx, **src, dst, ts) : fs.writer_->Copy(ctx, **src, dst, ts);
  if (err) return be::Fail(err);
  return true;
}

Result<bool> Ops::CopyTo(const Context& ctx, const FSCursorOpsPtr& target_dir,
                         const std::string& target_name, Time ts) {
  return moveOrCopy(ctx, target_dir, target_name, ts, false);
}

Result<bool> Ops::MoveTo(const Context& ctx, const FSCursorOpsPtr& target_dir,
                         const std::string& target_name, Time ts) {
  return moveOrCopy(ctx, target_dir, target_name, ts, true);
}

Result<std::vector<unixfs::FSXattr>> Ops::GetXattrs(const Context&) {
  std::vector<unixfs::FSXattr> out;
  if (released_.load() || !tree_) return out;
  for (const auto& x : tree_->GetFSNode()->rec.xattrs) {
    if (x) out.push_back(unixfs::FSXattr{x->name, x->value});
  }
  return out;
}

// --- the committing writer ----------------------------------------------------------------------

Error Writer::apply(const Context& ctx, const std::function<Error(TreeWriter&)>& op) {
  FSPtr fs = fs_.lock();
  if (!fs) return ue::ErrReleased();
  auto rel = fs->Lock(ctx);
  if (!rel) return rel.error();
  auto rt = fs->BuildRootTxLocked();
  if (!rt) return rt.error();
  TreeWriter tw(rt->tree);
  if (Error err = op(tw)) return err;
  db::block::RefPtr before = rt->tree->GetCursorRef();
  auto w = rt->tx->WriteAtRoot(ctx, true, nullptr);
  if (w.err) return w.err;
  if (!db::block::EqualsRef(before.get(), w.ref.get())) {
    if (Error err = fs->UpdateRootRefLocked(w.ref.get())) return err;
  }
  return nullptr;
}

Error Writer::Copy(const Context& ctx, const Path& src, const Path& dst, Time ts) {
  return apply(ctx, [&](TreeWriter& w) { return w.Copy(ctx, src, dst, ts); });
}

Error Writer::Mknod(const Context& ctx, const std::vector<Path>& paths, const FSCursorNodeType& t,
                    FileMode perms, Time ts) {
  if (paths.empty()) return nullptr;
  return apply(ctx, [&](TreeWriter& w) { return w.Mknod(ctx, paths, t, perms, ts); });
}

Error Writer::MknodWithContent(const Context& ctx, const Path& path, const FSCursorNodeType& t,
                               int64_t data_len, const ReadFn& rdr, FileMode perms, Time ts) {
  return apply(ctx, [&](TreeWriter& w) {
    return w.MknodWithContent(ctx, path, t, data_len, rdr, perms, ts);
  });
}

Error Writer::Remove(const Context& ctx, const std::vector<Path>& paths, Time ts) {
  return apply(ctx, [&](TreeWriter& w) { return w.Remove(ctx, paths, ts); });
}

Error Writer::Rename(const Context& ctx, const Path& src, const Path& dst, Time ts) {
  return apply(ctx, [&](TreeWriter& w) { return w.Rename(ctx, src, dst, ts); });
}

Error Writer::SetModTimestamp(const Context& ctx, const std::vector<Path>& paths, Time mtime) {
  if (paths.empty()) return nullptr;
  return apply(ctx, [&](TreeWriter& w) { return w.SetModTimestamp(ctx, paths, mtime); });
}

Error Writer::SetPermissions(const Context& ctx, const std::vector<Path>& paths, FileMode perms,
                             Time ts) {
  if (paths.empty()) return nullptr;
  return apply(ctx, [&](TreeWriter& w) { return w.SetPermissions(ctx, paths, perms, ts); });
}

Error Writer::Symlink(const Context& ctx, const Path& path, const Path& target,
                      bool target_absolute, Time ts) {
  return apply(ctx, [&](TreeWriter& w) { return w.Symlink(ctx, path, target, target_absolute, ts); });
}

Error Writer::Truncate(const Context& ctx, const Path& path, int64_t size, Time ts) {
  return apply(ctx, [&](TreeWriter& w) { return w.Truncate(ctx, path, size, ts); });
}

Error Writer::WriteAt(const Context& ctx, const Path& path, int64_t offset,
                      std::span<const uint8_t> data, Time ts) {
  return apply(ctx, [&](TreeWriter& w) { return w.WriteAt(ctx, path, offset, data, ts); });
}

}  // namespace db::unixfs::block::fs
