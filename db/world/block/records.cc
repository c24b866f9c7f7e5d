#include "db/world/block/records.h"

#include <cstdlib>
#include <cstring>

#include "db/block/sbset/sbset.h"
#include "db/bucket/objectref.h"

namespace db::world::block {

namespace errors = base::errors;

const Error& ErrEmptyChangelogEntry() {
  static const Error e = errors::New("changelog entry cannot be empty");
  return e;
}
const Error& ErrUnexpectedChangeType() {
  static const Error e = errors::New("change type was unexpected");
  return e;
}

std::string_view WorldChangeTypeName(WorldChangeType t) {
  switch (t) {
    case WorldChange_INVALID: return "WorldChange_INVALID";
    case WorldChange_OBJECT_SET: return "WorldChange_OBJECT_SET";
    case WorldChange_OBJECT_INC_REV: return "WorldChange_OBJECT_INC_REV";
    case WorldChange_OBJECT_DELETE: return "WorldChange_OBJECT_DELETE";
    case WorldChange_OBJECT_RENAME: return "WorldChange_OBJECT_RENAME";
    case WorldChange_GRAPH_SET: return "WorldChange_GRAPH_SET";
    case WorldChange_GRAPH_DELETE: return "WorldChange_GRAPH_DELETE";
  }
  return "";
}

namespace {

template <class T>
Error StoreRef(proto::runtime::Owned<bk::BlockRef>& field, const bk::BlockRef* ref) {
  if (ref) {
    field = *ref;
  } else {
    field.reset();
  }
  return nullptr;
}

// A part held in a typed field: a sub-block of another type is refused.
template <class P>
Error ApplyPart(std::shared_ptr<P>& field, const bk::SubBlockPtr& sub) {
  auto p = std::dynamic_pointer_cast<P>(sub);
  if (sub && !p) return bk::ErrUnexpectedType;
  field = std::move(p);
  return nullptr;
}

template <class P>
bk::SubBlockCtor PartCtor(std::shared_ptr<P>* field, std::function<std::shared_ptr<P>()> make) {
  return [field, make = std::move(make)](bool create) -> bk::SubBlockPtr {
    if (!*field && create) *field = make();
    return *field;
  };
}

// The changes of a batch as the elements of its sub-block set.
class ChangeList final : public bk::sbset::SubBlockContainer {
 public:
  explicit ChangeList(std::vector<WorldChangePtr>* list) : list_(list) {}
  bk::SubBlockPtr Get(int64_t i) const override {
    return i >= 0 && i < Len() ? (*list_)[static_cast<size_t>(i)] : nullptr;
  }
  int64_t Len() const override { return static_cast<int64_t>(list_->size()); }
  void Set(int64_t i, bk::SubBlockPtr elem) override {
    if (i < 0 || i >= Len()) return;
    (*list_)[static_cast<size_t>(i)] = std::dynamic_pointer_cast<WorldChangeBlock>(elem);
  }
  void Truncate(int64_t len) override {
    if (len >= 0 && len < Len()) list_->resize(static_cast<size_t>(len));
  }

 private:
  std::vector<WorldChangePtr>* list_;
};

}  // namespace

// ---- World ----

WorldBlock::WorldBlock(World r) {
  if (r.object_key_value) {
    object_key_value = std::make_shared<kvtx::block::KeyValueStoreBlock>(*r.object_key_value);
  }
  if (r.graph_key_value) {
    graph_key_value = std::make_shared<kvtx::block::KeyValueStoreBlock>(*r.graph_key_value);
  }
  if (r.last_change) last_change = std::make_shared<ChangeLogLLBlock>(*r.last_change);
  r.object_key_value.reset();
  r.graph_key_value.reset();
  r.last_change.reset();
  rec = std::move(r);
}

World WorldBlock::Record() const {
  World out = rec;
  if (object_key_value) out.object_key_value = object_key_value->Record();
  if (graph_key_value) out.graph_key_value = graph_key_value->Record();
  if (last_change) out.last_change = last_change->Record();
  return out;
}

Error WorldBlock::UnmarshalVT(std::string_view data) {
  World r = Record();
  Error err = r.UnmarshalVT(data);
  *this = WorldBlock(std::move(r));
  return err;
}

Error WorldBlock::ApplySubBlock(uint32_t id, bk::SubBlockPtr sub) {
  switch (id) {
    case 1: return ApplyPart(object_key_value, sub);
    case 2: return ApplyPart(graph_key_value, sub);
    case 3: return ApplyPart(last_change, sub);
    default: return nullptr;
  }
}

bk::SubBlockCtor WorldBlock::GetSubBlockCtor(uint32_t id) {
  switch (id) {
    case 1: return kvtx::block::NewKeyValueStoreSubBlockCtor(&object_key_value);
    case 2:
      return PartCtor<kvtx::block::KeyValueStoreBlock>(&graph_key_value, [] {
        auto kv = std::make_shared<kvtx::block::KeyValueStoreBlock>();
        kv->set_impl_type(kvtx::block::KV_IMPL_TYPE_OKRA_INLINE);
        return kv;
      });
    case 3: return NewChangeLogLLSubBlockCtor(&last_change);
    default: return nullptr;
  }
}

std::map<uint32_t, bk::SubBlockPtr> WorldBlock::GetSubBlocks() const {
  return {{1, object_key_value}, {2, graph_key_value}, {3, last_change}};
}

Error WorldBlock::ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) {
  return id == 7 ? StoreRef<World>(rec.prev_changes, ref) : nullptr;
}

bk::Ctor WorldBlock::GetBlockRefCtor(uint32_t id) {
  return id == 7 ? NewChangeLogLLBlock() : nullptr;
}

Result<std::map<uint32_t, const bk::BlockRef*>> WorldBlock::GetBlockRefs() const {
  return std::map<uint32_t, const bk::BlockRef*>{{7, rec.prev_changes.get()}};
}

Result<bk::BlockPtr> WorldBlock::CloneBlock() const {
  return std::make_shared<WorldBlock>(Record());
}

// ---- Object ----

Error ObjectBlock::ApplySubBlock(uint32_t id, bk::SubBlockPtr sub) {
  if (id != 2) return nullptr;
  auto r = std::dynamic_pointer_cast<bucket::ObjectRefBlock>(sub);
  if (sub && !r) return bk::ErrUnexpectedType;
  if (!r || !r->Get()) {
    rec.root_ref.reset();
  } else if (r->Get() != rec.root_ref.get()) {
    rec.root_ref = *r->Get();
  }
  return nullptr;
}

bk::SubBlockCtor ObjectBlock::GetSubBlockCtor(uint32_t id) {
  return id == 2 ? bucket::NewObjectRefSubBlockCtor(&rec.root_ref) : nullptr;
}

std::map<uint32_t, bk::SubBlockPtr> ObjectBlock::GetSubBlocks() const {
  auto* self = const_cast<ObjectBlock*>(this);
  return {{2, std::make_shared<bucket::ObjectRefBlock>(self->rec.root_ref.get())}};
}

// ---- ChangeLogLL ----

ChangeLogLLBlock::ChangeLogLLBlock(ChangeLogLL r) {
  if (r.change_batch) change_batch = std::make_shared<WorldChangeLLBlock>(*r.change_batch);
  r.change_batch.reset();
  rec = std::move(r);
}

ChangeLogLL ChangeLogLLBlock::Record() const {
  ChangeLogLL out = rec;
  if (change_batch) out.change_batch = change_batch->Record();
  return out;
}

Error ChangeLogLLBlock::UnmarshalVT(std::string_view data) {
  ChangeLogLL r = Record();
  Error err = r.UnmarshalVT(data);
  ChangeLogLLBlock parsed(std::move(r));
  rec = std::move(parsed.rec);
  change_batch = std::move(parsed.change_batch);
  return err;
}

Error ChangeLogLLBlock::ApplySubBlock(uint32_t id, bk::SubBlockPtr sub) {
  return id == 3 ? ApplyPart(change_batch, sub) : nullptr;
}

bk::SubBlockCtor ChangeLogLLBlock::GetSubBlockCtor(uint32_t id) {
  if (id != 3) return nullptr;
  return PartCtor<WorldChangeLLBlock>(&change_batch,
                                      [] { return std::make_shared<WorldChangeLLBlock>(); });
}

std::map<uint32_t, bk::SubBlockPtr> ChangeLogLLBlock::GetSubBlocks() const {
  return {{3, change_batch}};
}

Error ChangeLogLLBlock::ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) {
  return id == 2 ? StoreRef<ChangeLogLL>(rec.prev_ref, ref) : nullptr;
}

bk::Ctor ChangeLogLLBlock::GetBlockRefCtor(uint32_t id) {
  return id == 2 ? NewChangeLogLLBlock() : nullptr;
}

Result<std::map<uint32_t, const bk::BlockRef*>> ChangeLogLLBlock::GetBlockRefs() const {
  return std::map<uint32_t, const bk::BlockRef*>{{2, rec.prev_ref.get()}};
}

Result<bk::BlockPtr> ChangeLogLLBlock::CloneBlock() const {
  // A shallow copy: the previous entry and the batch are shared with the source.
  auto out = std::make_shared<ChangeLogLLBlock>();
  out->rec.seqno = rec.seqno;
  out->rec.change_type = rec.change_type;
  out->rec.prev_ref = rec.prev_ref;
  out->change_batch = change_batch;
  return out;
}

// ---- WorldChangeLL ----

WorldChangeLLBlock::WorldChangeLLBlock(WorldChangeLL r) {
  changes.reserve(r.changes.size());
  for (auto& c : r.changes) {
    changes.push_back(std::make_shared<WorldChangeBlock>(c ? std::move(*c) : WorldChange()));
  }
  r.changes.clear();
  rec = std::move(r);
}

WorldChangeLL WorldChangeLLBlock::Record() const {
  WorldChangeLL out = rec;
  out.changes.clear();
  for (const auto& c : changes) {
    out.changes.push_back(c ? proto::runtime::Owned<WorldChange>(c->rec) : nullptr);
  }
  return out;
}

Error WorldChangeLLBlock::UnmarshalVT(std::string_view data) {
  WorldChangeLL r = Record();
  Error err = r.UnmarshalVT(data);
  WorldChangeLLBlock parsed(std::move(r));
  rec = std::move(parsed.rec);
  changes = std::move(parsed.changes);
  return err;
}

bk::SubBlockCtor WorldChangeLLBlock::GetSubBlockCtor(uint32_t id) {
  if (id != 4) return nullptr;
  return [this](bool) -> bk::SubBlockPtr {
    return bk::sbset::NewSubBlockSet(std::make_shared<ChangeList>(&changes), bk::Cursor());
  };
}

std::map<uint32_t, bk::SubBlockPtr> WorldChangeLLBlock::GetSubBlocks() const {
  auto* self = const_cast<WorldChangeLLBlock*>(this);
  return {{4, bk::sbset::NewSubBlockSet(std::make_shared<ChangeList>(&self->changes),
                                        bk::Cursor())}};
}

Error WorldChangeLLBlock::ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) {
  return id == 2 ? StoreRef<WorldChangeLL>(rec.prev_ref, ref) : nullptr;
}

bk::Ctor WorldChangeLLBlock::GetBlockRefCtor(uint32_t id) {
  return id == 2 ? NewWorldChangeLLBlock() : nullptr;
}

Result<std::map<uint32_t, const bk::BlockRef*>> WorldChangeLLBlock::GetBlockRefs() const {
  return std::map<uint32_t, const bk::BlockRef*>{{2, rec.prev_ref.get()}};
}

Result<bk::BlockPtr> WorldChangeLLBlock::CloneBlock() const {
  return std::make_shared<WorldChangeLLBlock>(Record());
}

Error WorldChangeLLBlock::Validate() const {
  if (changes.empty()) return errors::New("operation type id and body cannot be empty");
  if (rec.total_size < changes.size()) {
    return errors::New("total size must be at least number of changes");
  }
  WorldChangeType first = WorldChange_INVALID;
  for (size_t i = 0; i < changes.size(); ++i) {
    const auto& c = changes[i];
    if (!c || c->IsEmpty()) return ErrEmptyChangelogEntry();
    if (i == 0) {
      first = c->rec.change_type;
    } else if (c->rec.change_type != first) {
      return errors::Wrapf(ErrUnexpectedChangeType(), "worldChanges[{}]: expected {} got {}", i,
                           WorldChangeTypeName(first), WorldChangeTypeName(c->rec.change_type));
    }
  }
  return nullptr;
}

bk::Cursor WorldChangeLLBlock::AppendWorldChange(WorldChangePtr change, const bk::Cursor* batch) {
  const auto at = static_cast<uint32_t>(changes.size());
  changes.push_back(std::move(change));
  if (!batch) return bk::Cursor();
  return batch->FollowSubBlock(4).FollowSubBlock(at);
}

// ---- WorldChange ----

Error WorldChangeBlock::ApplyBlockRef(uint32_t id, const bk::BlockRef* ref) {
  switch (id) {
    case 4: return StoreRef<WorldChange>(rec.transaction_ref, ref);
    case 5: return StoreRef<WorldChange>(rec.object_ref, ref);
    case 6: return StoreRef<WorldChange>(rec.prev_object_ref, ref);
    default: return nullptr;
  }
}

bk::Ctor WorldChangeBlock::GetBlockRefCtor(uint32_t id) {
  return id == 5 || id == 6 ? NewObjectBlock() : nullptr;
}

Result<std::map<uint32_t, const bk::BlockRef*>> WorldChangeBlock::GetBlockRefs() const {
  return std::map<uint32_t, const bk::BlockRef*>{
      {4, rec.transaction_ref.get()}, {5, rec.object_ref.get()}, {6, rec.prev_object_ref.get()}};
}

// ---- constructors ----

bk::Ctor NewWorldBlock() {
  return [] { return std::make_shared<WorldBlock>(); };
}
bk::Ctor NewObjectBlock() {
  return [] { return std::make_shared<ObjectBlock>(); };
}
bk::Ctor NewChangeLogLLBlock() {
  return [] { return std::make_shared<ChangeLogLLBlock>(); };
}
bk::Ctor NewWorldChangeLLBlock() {
  return [] { return std::make_shared<WorldChangeLLBlock>(); };
}
bk::Ctor NewWorldChangeBlock() {
  return [] { return std::make_shared<WorldChangeBlock>(); };
}

bk::SubBlockCtor NewChangeLogLLSubBlockCtor(ChangeLogLLPtr* field) {
  return PartCtor<ChangeLogLLBlock>(field, [] { return std::make_shared<ChangeLogLLBlock>(); });
}

// ---- the change log ----

namespace {

template <class T>
Result<std::shared_ptr<T>> DecodeAt(const Context& ctx, const bk::Cursor& c, const bk::Ctor& ctor) {
  auto obj = c.Unmarshal(ctx, ctor);
  if (!obj) return errors::Fail(obj.error());
  if (!*obj) return std::shared_ptr<T>();
  auto typed = std::dynamic_pointer_cast<T>(*obj);
  if (!typed) return errors::Fail(bk::ErrUnexpectedType);
  return typed;
}

}  // namespace

Result<WorldChangeLLPtr> AppendWorldChangeLL(const Context& ctx, const bk::Cursor& batch,
                                             const bk::Cursor* prev,
                                             const std::vector<bk::Cursor>& changes) {
  bk::Cursor prev_at;
  WorldChangeLLPtr prev_batch;
  if (prev) {
    prev_at = prev->IsSubBlock() ? prev->Detach(true) : *prev;
    auto got = DecodeAt<WorldChangeLLBlock>(ctx, prev_at, NewWorldChangeLLBlock());
    if (!got) return errors::Fail(got.error());
    prev_batch = std::move(*got);
  }
  auto nb = std::make_shared<WorldChangeLLBlock>();
  nb->rec.total_size = static_cast<uint32_t>(changes.size());
  nb->changes.resize(changes.size());
  batch.SetBlock(nb, true);
  batch.ClearAllRefs();
  const bk::Cursor set = batch.FollowSubBlock(4);
  for (size_t i = 0; i < changes.size(); ++i) {
    if (!changes[i]) return errors::Fail(errors::New("block cursor cannot be nil"));
    if (Error e = changes[i].SetAsSubBlock(static_cast<uint32_t>(i), set)) return errors::Fail(e);
  }
  if (Error e = nb->Validate()) return errors::Fail(e);
  if (prev_batch && !prev_batch->IsEmpty()) {
    nb->rec.height = prev_batch->rec.height + 1;
    nb->rec.total_size += prev_batch->rec.total_size;
    batch.SetRef(2, prev_at);
  }
  return nb;
}

Result<ChangeLogLLPtr> AppendChangeLogLL(const Context& ctx, uint64_t seqno,
                                         const bk::Cursor& entry, const bk::Cursor* prev,
                                         const std::vector<bk::Cursor>& changes) {
  if (changes.empty()) return errors::Fail(ErrEmptyChangelogEntry());
  bk::Cursor prev_at;
  if (prev) prev_at = prev->IsSubBlock() ? prev->Detach(true) : *prev;
  auto first = DecodeAt<WorldChangeBlock>(ctx, changes[0], NewWorldChangeBlock());
  if (!first) return errors::Fail(first.error());
  auto ne = std::make_shared<ChangeLogLLBlock>();
  ne->rec.seqno = seqno;
  ne->rec.change_type = *first ? (*first)->rec.change_type : WorldChange_INVALID;
  entry.ClearAllRefs();
  entry.SetBlock(ne, true);
  if (prev) entry.SetRef(2, prev_at);
  const bk::Cursor batch = entry.FollowSubBlock(3);
  size_t at = 0;
  while (at < changes.size()) {
    const size_t left = changes.size() - at;
    const size_t take = left > 2048 ? 2048 : (left >= 6 ? left - 5 : left);
    std::vector<bk::Cursor> part(changes.begin() + static_cast<std::ptrdiff_t>(at),
                                 changes.begin() + static_cast<std::ptrdiff_t>(at + take));
    auto got = AppendWorldChangeLL(ctx, batch, &batch, part);
    if (!got) return errors::Fail(got.error());
    ne->change_batch = std::move(*got);
    at += take;
  }
  return ne;
}

// ---- switches ----

bool SwitchOn(const char* value) { return !value || std::strcmp(value, "off") != 0; }

bool ModSeqnoEnabled() {
  static const bool on = SwitchOn(std::getenv("CINDERMOOR_WORLD_MOD_SEQNO"));
  return on;
}

bool HeldObjectWritesEnabled() {
  static const bool on = SwitchOn(std::getenv("CINDERMOOR_WORLD_HELD_OBJECT_WRITES"));
  return on;
}

}  // namespace db::world::block
