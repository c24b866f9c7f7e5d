#include "db/unixfs/block/tree.h"

#include <algorithm>

namespace db::unixfs::block {

namespace be = base::errors;
namespace ue = unixfs::errors;

namespace {

Error notDirectoryText() { return be::New("inode is not a directory"); }

bool sameTimestamp(const Timestamp* a, const Timestamp* b) {
  if (a == b) return true;
  if (!a || !b) return false;
  return a->seconds == b->seconds && a->nanos == b->nanos && a->unknown_fields_ == b->unknown_fields_;
}

DirentPtr newEntry(std::string_view name, NodeType t, const BlockRef* ref) {
  auto d = std::make_shared<DirentBlock>();
  d->rec.name = std::string(name);
  d->rec.node_type = t;
  if (ref) d->rec.node_ref = ref->CloneVT();
  return d;
}

}  // namespace

FollowedNode FollowNodeRef(const Context& ctx, const DirentBlock& d, const Cursor& entry_cursor) {
  Cursor child = entry_cursor.FollowRef(2, db::block::Clone(d.rec.node_ref.get()));
  auto got = FetchCheckFSNode(ctx, child, d.rec.node_type);
  return {std::move(got.node), std::move(child), std::move(got.err)};
}

TreeResult FollowDirent(const Context& ctx, const DirentSlice& view, size_t i) {
  auto at = view.FollowDirentAsCursor(i);
  if (!at) return {nullptr, view.GetDirentAtIndex(i), at.error()};
  auto& [child, d] = *at;
  NodeType t = d ? d->rec.node_type : NodeType_UNKNOWN;
  auto got = FetchCheckFSNode(ctx, child, t);
  if (got.err) return {nullptr, d, got.err};
  if (!got.node) {
    return {nullptr, d, be::Errorf("dirent returned empty fsnode: {}", d ? d->rec.name : "")};
  }
  return {std::make_shared<FSTree>(ctx, std::move(got.node), child), d, nullptr};
}

Result<FSTreePtr> FSTree::New(const Context& ctx, const Cursor& bcs, NodeType expected) {
  auto got = FetchCheckFSNode(ctx, bcs, expected);
  if (got.err) return be::Fail(got.err);
  if (!got.node) return be::Fail(db::block::ErrNotFound);
  return std::make_shared<FSTree>(ctx, std::move(got.node), bcs);
}

FSNodeBlock& FSTree::mutableNode() {
  if (bcs_) {
    // Following a part makes a block shared with other readers private first.
    (void)bcs_.FollowSubBlock(5);
    auto held = std::dynamic_pointer_cast<FSNodeBlock>(bcs_.GetBlock().first);
    if (held) node_ = std::move(held);
  }
  return *node_;
}

DirentSlicePtr FSTree::Entries() {
  if (!bcs_) return node_->Entries(Cursor());
  Cursor list = bcs_.FollowSubBlock(5);
  auto held = std::dynamic_pointer_cast<FSNodeBlock>(bcs_.GetBlock().first);
  if (held) node_ = std::move(held);
  return node_->Entries(std::move(list));
}

void FSTree::SetPermissions(FileMode mode) {
  mode &= kModePerm;
  if (!node_ || node_->rec.permissions == mode) return;
  mutableNode().rec.permissions = mode;
  bcs_.MarkDirty();
}

void FSTree::SetModTimestamp(TimestampPtr ts) {
  if (!node_ || sameTimestamp(ts.get(), node_->rec.mod_time.get())) return;
  mutableNode().rec.mod_time = std::move(ts);
  bcs_.MarkDirty();
}

Result<std::unique_ptr<db::block::file::Handle>> FSTree::BuildFileHandle(const Context& ctx) {
  if (Type() != NodeType_FILE) return be::Fail(ue::ErrNotFile());
  Cursor fc = bcs_.FollowSubBlock(4);
  auto held = std::dynamic_pointer_cast<FSNodeBlock>(bcs_.GetBlock().first);
  if (held) node_ = std::move(held);
  if (!node_->file) node_->file = std::make_shared<db::block::file::FileBlock>();
  return db::block::file::NewHandle(ctx, fc, node_->file);
}

Result<std::unique_ptr<DirStream>> FSTree::Readdir() {
  if (Type() != NodeType_DIRECTORY) return be::Fail(notDirectoryText());
  if (node_->dirents->empty()) return std::unique_ptr<DirStream>();
  Cursor list = bcs_.FollowSubBlock(5);
  return std::make_unique<DirStream>(shared_from_this(), std::move(list),
                                     node_->Entries(Cursor()));
}

std::pair<DirentPtr, Error> FSTree::Lookup(std::string_view name) {
  if (Type() != NodeType_DIRECTORY) return {nullptr, ue::ErrNotDirectory()};
  auto [d, idx] = node_->Entries(Cursor())->LookupDirent(name);
  if (!d) return {nullptr, nullptr};
  return {d, Validate(&d->rec)};
}

TreeResult FSTree::LookupFollowDirent(std::string_view name) {
  if (Type() != NodeType_DIRECTORY) return {nullptr, nullptr, ue::ErrNotDirectory()};
  auto view = Entries();
  auto [d, idx] = view->LookupDirent(name);
  if (!d) return {};
  auto got = FollowDirent(ctx_, *view, idx);
  if (got.err) return {nullptr, nullptr, got.err};
  return got;
}

FSTree::CursorResult FSTree::LookupFollowDirentAsCursor(std::string_view name) {
  if (Type() != NodeType_DIRECTORY) return {Cursor(), nullptr, ue::ErrNotDirectory()};
  auto view = Entries();
  auto [d, idx] = view->LookupDirent(name);
  if (!d) return {};
  auto at = view->FollowDirentAsCursor(idx);
  if (!at) return {Cursor(), nullptr, at.error()};
  return {std::move(at->first), std::move(at->second), nullptr};
}

TreeResult FSTree::FollowDirentAt(size_t i) { return FollowDirent(ctx_, *Entries(), i); }

TreeResult FSTree::Mknod(std::string_view name, NodeType t, const BlockRef* ref, FileMode perms,
                         TimestampPtr ts) {
  if (name.empty()) return {nullptr, nullptr, ue::ErrEmptyPath()};
  auto existing = LookupFollowDirent(name);
  if (existing.err) return {nullptr, nullptr, existing.err};
  if (existing.dirent) return {existing.tree, existing.dirent, ue::ErrExist()};
  bool has_ref = !db::block::GetEmpty(ref);
  if (has_ref) {
    Cursor probe = bcs_.DetachTransaction();
    probe.SetRefAtCursor(db::block::Clone(ref), true);
    auto got = FetchCheckFSNode(ctx_, probe, t);
    if (got.err) return {nullptr, nullptr, got.err};
  }
  auto view = Entries();
  DirentPtr d = newEntry(name, t, has_ref ? ref : nullptr);
  Cursor sub = view->AppendDirent(d);
  view->SortDirents();
  // Sorting moved the entry's cursor with it.
  auto [found, idx] = view->LookupDirent(name);
  sub = view->GetCursor().FollowSubBlock(static_cast<uint32_t>(idx));
  FSNodePtr node;
  Cursor child;
  if (has_ref) {
    auto f = FollowNodeRef(ctx_, *d, sub);
    if (f.err) return {nullptr, d, f.err};
    node = std::move(f.node);
    child = std::move(f.cursor);
  }
  if (!node) {
    node = NewFSNode(t, perms, std::move(ts));
    child = sub.FollowRef(2, nullptr);
    child.SetBlock(node, true);
  }
  return {std::make_shared<FSTree>(ctx_, std::move(node), std::move(child)), d, nullptr};
}

Result<std::map<std::string, FSTreePtr>> FSTree::Mkdir(FileMode perms, TimestampPtr ts,
                                                       std::vector<std::string> names) {
  if (Type() != NodeType_DIRECTORY) return be::Fail(notDirectoryText());
  std::map<std::string, FSTreePtr> out;
  if (names.empty()) return out;
  std::sort(names.begin(), names.end());
  auto view = Entries();
  size_t start = 0;
  std::vector<std::pair<std::string, size_t>> existing;
  std::vector<std::string> create;
  for (size_t i = 0; i < names.size(); i++) {
    const std::string& n = names[i];
    if (Error err = ValidateDirentName(n)) return be::Fail(err);
    if (i > 0 && names[i - 1] == n) continue;
    bool found = false;
    if (start < view->Len()) {
      // Lower bound over the list from start on; the start only moves forward.
      const DirentList& l = *view->List();
      auto at = std::partition_point(l.begin() + static_cast<std::ptrdiff_t>(start), l.end(),
                                     [&](const DirentPtr& e) {
                                       return std::string_view(e ? e->rec.name : "") < n;
                                     });
      start = static_cast<size_t>(at - l.begin());
      found = at != l.end() && *at && (*at)->rec.name == n;
    }
    if (found) {
      DirentPtr d = view->GetDirentAtIndex(start);
      if (!d || d->rec.node_type != NodeType_DIRECTORY) return be::Fail(ue::ErrExist());
      existing.emplace_back(n, start);
    } else {
      create.push_back(n);
    }
  }
  for (const auto& [n, idx] : existing) {
    auto got = FollowDirent(ctx_, *view, idx);
    if (got.err) return be::Fail(got.err);
    out[n] = std::move(got.tree);
  }
  if (!create.empty()) {
    for (const std::string& n : create) {
      Cursor sub = view->AppendDirent(newEntry(n, NodeType_DIRECTORY, nullptr));
      auto node = NewFSNode(NodeType_DIRECTORY, perms, ts ? TimestampPtr(*ts) : nullptr);
      Cursor child = sub.FollowRef(2, nullptr);
      child.SetBlock(node, true);
      out[n] = std::make_shared<FSTree>(ctx_, std::move(node), std::move(child));
    }
    view->SortDirents();
    if (ts) SetModTimestamp(std::move(ts));
  }
  return out;
}

TreeResult FSTree::Symlink(bool exclusive, std::string_view name, const FSSymlink& target,
                           TimestampPtr ts) {
  if (name.empty()) return {nullptr, nullptr, ue::ErrEmptyPath()};
  auto view = Entries();
  auto [d, idx] = view->LookupDirent(name);
  Cursor sub;
  if (d) {
    if (exclusive) return {nullptr, d, ue::ErrExist()};
    sub = view->GetCursor().FollowSubBlock(static_cast<uint32_t>(idx));
    d->rec.node_ref = nullptr;
    sub.ClearAllRefs();
    d->rec.node_type = NodeType_SYMLINK;
  } else {
    d = newEntry(name, NodeType_SYMLINK, nullptr);
    view->AppendDirent(d);
    view->SortDirents();
    auto [found, at] = view->LookupDirent(name);
    sub = view->GetCursor().FollowSubBlock(static_cast<uint32_t>(at));
  }
  auto node = NewFSNode(NodeType_SYMLINK, 0777, std::move(ts));
  node->symlink = std::make_shared<FSSymlinkBlock>(target);
  Cursor child = sub.FollowRef(2, nullptr);
  child.SetBlock(node, true);
  return {std::make_shared<FSTree>(ctx_, std::move(node), std::move(child)), d, nullptr};
}

Result<bool> FSTree::Remove(const std::vector<std::string>& names, TimestampPtr ts) {
  if (Type() != NodeType_DIRECTORY) return be::Fail(ue::ErrNotDirectory());
  bool removed;
  if (std::is_sorted(names.begin(), names.end())) {
    removed = Entries()->RemoveDirents(names);
  } else {
    auto sorted = names;
    std::sort(sorted.begin(), sorted.end());
    removed = Entries()->RemoveDirents(sorted);
  }
  if (removed && ts) SetModTimestamp(std::move(ts));
  return removed;
}

Error FSTree::SetDirent(std::string_view name, NodeType t, const Cursor& cursor) {
  if (Error err = ValidateDirentName(name)) return err;
  auto view = Entries();
  auto [d, idx] = view->LookupDirent(name);
  db::block::RefPtr ref = cursor.GetRef();
  Cursor sub;
  if (d) {
    d->rec.node_ref = ref ? proto::runtime::Owned<BlockRef>(ref->CloneVT()) : nullptr;
    d->rec.node_type = t;
    sub = view->GetCursor().FollowSubBlock(static_cast<uint32_t>(idx));
  } else {
    view->AppendDirent(newEntry(name, t, ref.get()));
    view->SortDirents();
    auto [found, at] = view->LookupDirent(name);
    sub = view->GetCursor().FollowSubBlock(static_cast<uint32_t>(at));
  }
  sub.SetRef(2, cursor);
  sub.MarkDirty();
  return nullptr;
}

bool DirStream::Next() {
  if (!HasNext()) return false;
  idx_++;
  return true;
}

DirentPtr DirStream::GetEntry() const {
  if (idx_ < 0) return nullptr;
  return dirs_->GetDirentAtIndex(static_cast<size_t>(idx_));
}

TreeResult DirStream::FollowEntry() const {
  if (idx_ < 0 || static_cast<size_t>(idx_) >= dirs_->Len()) {
    return {nullptr, nullptr, ue::ErrOutOfBounds()};
  }
  DirentSlice view(dirs_->List(), dirscs_);
  return FollowDirent(ft_->GetContext(), view, static_cast<size_t>(idx_));
}

}  // namespace db::unixfs::block
