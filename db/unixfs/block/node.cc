#include "db/unixfs/block/node.h"

#include <algorithm>

#include "db/block/typed.h"
#include "db/block/unmarshal.h"

namespace db::unixfs::block {

namespace be = base::errors;
namespace ue = unixfs::errors;
using db::block::BlockPtr;
using db::block::SubBlockCtor;

// --- node types ---------------------------------------------------------------------------------

NodeType FSCursorNodeTypeToNodeType(const FSCursorNodeType* t) {
  if (!t) return NodeType_UNKNOWN;
  if (t->GetIsSymlink()) return NodeType_SYMLINK;
  if (t->GetIsDirectory()) return NodeType_DIRECTORY;
  if (t->GetIsFile()) return NodeType_FILE;
  return NodeType_UNKNOWN;
}

Error Validate(NodeType t, bool allow_unknown) {
  switch (t) {
    case NodeType_DIRECTORY:
    case NodeType_FILE:
    case NodeType_SYMLINK:
      return nullptr;
    case NodeType_UNKNOWN:
      if (allow_unknown) return nullptr;
      return be::New("node type cannot be empty");
    default:
      return be::Errorf("invalid node type: {}", String(t));
  }
}

// --- link targets and paths ---------------------------------------------------------------------

FSSymlinkBlock::FSSymlinkBlock(FSSymlink r) : rec(std::move(r)) {
  if (rec.target_path) target = std::make_shared<FSPathBlock>(std::move(*rec.target_path));
  rec.target_path = nullptr;
}

FSSymlink FSSymlinkBlock::Record() const {
  FSSymlink out = rec;
  if (target) out.target_path = target->rec;
  return out;
}

Error FSSymlinkBlock::UnmarshalVT(std::string_view data) {
  FSSymlink r = Record();
  if (Error err = r.UnmarshalVT(data)) return err;
  FSSymlinkBlock parsed(std::move(r));
  rec = std::move(parsed.rec);
  target = std::move(parsed.target);
  return nullptr;
}

Error FSSymlinkBlock::ApplySubBlock(uint32_t id, SubBlockPtr sub) {
  if (id != 1) return nullptr;
  auto p = std::dynamic_pointer_cast<FSPathBlock>(sub);
  if (!p) return db::block::ErrUnexpectedType;
  target = std::move(p);
  return nullptr;
}

SubBlockCtor FSSymlinkBlock::GetSubBlockCtor(uint32_t id) {
  if (id != 1) return nullptr;
  return db::block::NewSubBlockCtor(&target, [] { return std::make_shared<FSPathBlock>(); });
}

Result<BlockPtr> FSSymlinkBlock::CloneBlock() const {
  return std::make_shared<FSSymlinkBlock>(Record());
}

Error Validate(const FSSymlink* s) {
  if (!s || !s->target_path) return nullptr;
  for (const std::string& n : s->target_path->nodes) {
    if (n.empty()) return ErrEmptyDirentName;
  }
  return nullptr;
}

Error Validate(const FSPath* p, bool allow_empty, bool allow_absolute) {
  if (!p || p->nodes.empty()) return allow_empty ? nullptr : ue::ErrEmptyPath();
  if (p->absolute && !allow_absolute) return ue::ErrAbsolutePath();
  for (const std::string& n : p->nodes) {
    if (Error err = ValidateDirentName(n)) return err;
  }
  return nullptr;
}

proto::runtime::Owned<FSPath> ClonePath(const FSPath* p) {
  proto::runtime::Owned<FSPath> out;
  if (!p) return out;
  out.emplace();
  out->nodes = p->nodes;
  return out;
}

// --- nodes --------------------------------------------------------------------------------------

FSNodeBlock::FSNodeBlock(FSNode r) : rec(std::move(r)) {
  if (rec.file) file = std::make_shared<db::block::file::FileBlock>(std::move(*rec.file));
  rec.file = nullptr;
  dirents->reserve(rec.directory_entry.size());
  for (auto& d : rec.directory_entry) {
    dirents->push_back(d ? std::make_shared<DirentBlock>(std::move(*d)) : nullptr);
  }
  rec.directory_entry.clear();
  if (rec.symlink) symlink = std::make_shared<FSSymlinkBlock>(std::move(*rec.symlink));
  rec.symlink = nullptr;
}

FSNode FSNodeBlock::Record() const {
  FSNode out = rec;
  if (file) out.file = file->Record();
  out.directory_entry.reserve(dirents->size());
  for (const DirentPtr& d : *dirents) {
    if (d) {
      out.directory_entry.emplace_back(d->rec);
    } else {
      out.directory_entry.emplace_back();
    }
  }
  if (symlink) out.symlink = symlink->Record();
  return out;
}

Error FSNodeBlock::UnmarshalVT(std::string_view data) {
  FSNode r = Record();
  Error err = r.UnmarshalVT(data);
  // What was read so far stays in the record, also on failure.
  FSNodeBlock parsed(std::move(r));
  rec = std::move(parsed.rec);
  file = std::move(parsed.file);
  // The list object stays: views over it remain valid.
  *dirents = std::move(*parsed.dirents);
  symlink = std::move(parsed.symlink);
  return err;
}

Error FSNodeBlock::ApplySubBlock(uint32_t id, SubBlockPtr sub) {
  switch (id) {
    case 4: {
      auto f = std::dynamic_pointer_cast<db::block::file::FileBlock>(sub);
      file = f;
      if (!f) return be::New("sub-block must be a file object");
      return nullptr;
    }
    case 5: {
      auto s = std::dynamic_pointer_cast<DirentSlice>(sub);
      if (!s) return be::New("sub-block must be a dirent slice");
      if (s->List()) {
        dirents = s->List();
      } else {
        dirents = std::make_shared<DirentList>();
      }
      return nullptr;
    }
    case 6: {
      // The link target is set on new nodes directly; a target put here is stored as well.
      auto l = std::dynamic_pointer_cast<FSSymlinkBlock>(sub);
      if (l) symlink = std::move(l);
      return nullptr;
    }
    default:
      return nullptr;
  }
}

SubBlockCtor FSNodeBlock::GetSubBlockCtor(uint32_t id) {
  switch (id) {
    case 4:
      return db::block::NewSubBlockCtor(
          &file, [] { return std::make_shared<db::block::file::FileBlock>(); });
    case 5: {
      auto list = dirents;
      return [list](bool) -> SubBlockPtr { return std::make_shared<DirentSlice>(list, Cursor()); };
    }
    case 6:
      return db::block::NewSubBlockCtor(&symlink, [] { return std::make_shared<FSSymlinkBlock>(); });
    default:
      return nullptr;
  }
}

namespace {

// A missing part in the map of sub-blocks.
class AbsentPart final : public db::block::SubBlock {
 public:
  bool IsNil() const override { return true; }
};

}  // namespace

std::map<uint32_t, SubBlockPtr> FSNodeBlock::GetSubBlocks() const {
  SubBlockPtr f = file ? SubBlockPtr(file) : std::make_shared<AbsentPart>();
  SubBlockPtr l = symlink ? SubBlockPtr(symlink) : std::make_shared<AbsentPart>();
  return {{4, f}, {5, std::make_shared<DirentSlice>(dirents, Cursor())}, {6, l}};
}

Result<BlockPtr> FSNodeBlock::CloneBlock() const { return std::make_shared<FSNodeBlock>(Record()); }

std::optional<std::string> FSNodeBlock::GetXattrValue(std::string_view name) const {
  for (const auto& x : rec.xattrs) {
    if ((x ? std::string_view(x->name) : std::string_view()) == name) {
      return x ? x->value : std::string();
    }
  }
  return std::nullopt;
}

void FSNodeBlock::SetXattr(std::string_view name, std::string_view value) {
  for (auto& x : rec.xattrs) {
    if ((x ? std::string_view(x->name) : std::string_view()) == name) {
      x.get_or_create().value = std::string(value);
      return;
    }
  }
  auto& added = rec.xattrs.emplace_back();
  added.emplace();
  added->name = std::string(name);
  added->value = std::string(value);
  std::sort(rec.xattrs.begin(), rec.xattrs.end(), [](const auto& a, const auto& b) {
    return (a ? std::string_view(a->name) : std::string_view()) <
           (b ? std::string_view(b->name) : std::string_view());
  });
}

bool FSNodeBlock::RemoveXattr(std::string_view name) {
  for (auto it = rec.xattrs.begin(); it != rec.xattrs.end(); ++it) {
    if ((*it ? std::string_view((*it)->name) : std::string_view()) == name) {
      rec.xattrs.erase(it);
      return true;
    }
  }
  return false;
}

std::vector<std::string> FSNodeBlock::ListXattrNames() const {
  std::vector<std::string> out;
  for (const auto& x : rec.xattrs) out.push_back(x ? x->name : std::string());
  return out;
}

FSNodePtr NewFSNode(NodeType t, uint32_t perms, TimestampPtr mod_time) {
  auto n = std::make_shared<FSNodeBlock>();
  if (t == NodeType_UNKNOWN) t = NodeType_DIRECTORY;
  n->rec.node_type = t;
  n->rec.mod_time = FillPlaceholderTimestamp(std::move(mod_time));
  n->rec.permissions = perms != 0 ? (perms & kModePerm) : DefaultPermissions(NodeTypeOf(t));
  return n;
}

db::block::Ctor NewFSNodeBlock() {
  return [] { return std::make_shared<FSNodeBlock>(); };
}

namespace {

Error validateHead(const FSNode& r, bool allow_unknown) {
  if (r.permissions == 0) return be::New("permissions cannot be empty");
  if (Error err = Validate(r.node_type, allow_unknown)) return err;
  if (r.permissions & kModeType) {
    return be::Errorf("permissions field must not have mode bits set: {}", r.permissions);
  }
  if (!r.mod_time || (r.mod_time->seconds == 0 && r.mod_time->nanos == 0)) {
    return be::Wrap(ue::ErrEmptyTimestamp(), "mod_time");
  }
  if (Error err = ValidateTimestamp(*r.mod_time)) return be::Wrap(err, "mod_time");
  return nullptr;
}

// Each entry valid, the names strictly ascending in byte order.
template <class GetRec>
Error validateEntries(size_t n, GetRec get) {
  const Dirent* prev = nullptr;
  for (size_t i = 0; i < n; i++) {
    const Dirent* d = get(i);
    if (Error err = Validate(d)) return be::Wrapf(err, "directory_entry[{}]", i);
    if (prev) {
      if (d->name == prev->name) return be::Errorf("duplicate directory entry: {}", d->name);
      if (d->name < prev->name) {
        return be::Errorf("dirent out of sequence: {} -> {}", prev->name, d->name);
      }
    }
    prev = d;
  }
  return nullptr;
}

// A file's root blob must hold what it declares: a stored tree is outside input, and a size far
// beyond its chunks would otherwise read as an endless run of zeros.
Error validateBacked(const db::block::blob::Blob* b) {
  if (!b || b->blob_type != db::block::blob::BlobType_CHUNKED) return nullptr;
  if (db::block::blob::GetEnd(b->chunk_index.get()) < b->total_size) {
    return base::errors::Wrap(db::block::blob::ErrSizeNotBacked, "root_blob");
  }
  return nullptr;
}

}  // namespace

Error Validate(const FSNode* n, bool allow_unknown) {
  const FSNode& r = proto::runtime::OrDefault(n);
  if (Error err = validateHead(r, allow_unknown)) return err;
  if (Error err = db::block::file::Validate(r.file.get())) return err;
  if (r.file) {
    if (Error err = validateBacked(r.file->root_blob.get())) return err;
  }
  return validateEntries(r.directory_entry.size(),
                         [&](size_t i) { return r.directory_entry[i].get(); });
}

Error Validate(const FSNodeBlock* n, bool allow_unknown) {
  if (!n) return Validate(static_cast<const FSNode*>(nullptr), allow_unknown);
  if (Error err = validateHead(n->rec, allow_unknown)) return err;
  if (n->file) {
    if (Error err = n->file->Validate()) return err;
    if (n->file->root) {
      auto root = n->file->root->Record();
      if (Error err = validateBacked(&root)) return err;
    }
  }
  const DirentList& l = *n->dirents;
  return validateEntries(l.size(), [&](size_t i) { return l[i] ? &l[i]->rec : nullptr; });
}

FetchedNode FetchCheckFSNode(const Context& ctx, const Cursor& bcs, NodeType expected) {
  auto got = db::block::UnmarshalBlock<FSNodeBlock>(ctx, bcs);
  if (!got) return {nullptr, got.error()};
  FSNodePtr n = std::move(*got);
  if (!n || n->Type() == NodeType_UNKNOWN) return {};
  if (expected != NodeType_UNKNOWN && expected != n->Type()) {
    return {n, be::Errorf("expected node type {} but got {}", String(expected), String(n->Type()))};
  }
  if (Error err = Validate(n.get(), false)) return {nullptr, err};
  return {n, nullptr};
}

}  // namespace db::unixfs::block
