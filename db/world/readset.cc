#include "db/world/readset.h"

#include "db/bucket/objectref.h"
#include "db/world/access.h"
#include "db/world/batch.h"
#include "db/world/graph.h"

namespace db::world {

namespace errors = base::errors;
namespace context = base::context;

ReadSetPtr ReadSet::New() { return ReadSetPtr(new ReadSet()); }

void ReadSet::SignalLocked() {
  memo_changes_ = nullptr;
  version_++;
  if (added_) {
    (*end_added_)();
    added_.reset();
    end_added_.reset();
  }
}

void ReadSet::AddKeys(const std::vector<std::string>& keys) {
  std::lock_guard l(mu_);
  keys_.insert(keys.begin(), keys.end());
  SignalLocked();
}

void ReadSet::AddPrefix(std::string_view prefix) {
  std::lock_guard l(mu_);
  prefixes_.emplace_back(prefix);
  SignalLocked();
}

void ReadSet::AddPatterns(const std::vector<GraphQuad>& quads) {
  std::lock_guard l(mu_);
  for (const auto& q : quads) {
    GraphPattern p = NewGraphPattern(q);
    for (const std::string* end : {&p.subject, &p.obj}) {
      auto key = GraphValueToKey(*end);
      if (key && !key->empty()) endpoints_.insert(std::move(*key));
    }
    patterns_.push_back(std::move(p));
  }
  SignalLocked();
}

void ReadSet::MarkGraph() {
  std::lock_guard l(mu_);
  graph_ = true;
  SignalLocked();
}

void ReadSet::MarkAll() {
  std::lock_guard l(mu_);
  all_ = true;
  SignalLocked();
}

void ReadSet::Join(const ReadSetPtr& other) {
  if (!other || other.get() == this) return;
  std::lock_guard l(mu_);
  for (const auto& j : joined_) {
    if (j == other) return;
  }
  joined_.push_back(other);
  SignalLocked();
}

void ReadSet::AddRerun(const Context& ctx) {
  std::lock_guard l(mu_);
  reruns_.push_back(ctx);
  SignalLocked();
}

bool ReadSet::TouchesKeyLocked(const std::string& key) const {
  if (graph_ || keys_.contains(key) || endpoints_.contains(key)) return true;
  for (const auto& p : prefixes_) {
    if (key.starts_with(p)) return true;
  }
  return false;
}

bool ReadSet::TouchedLocked(const ChangeSet& cs) const {
  if (cs.unknown) return true;
  if (cs.keys.empty() && cs.quads.empty()) return false;
  if (all_) return true;
  for (const auto& k : cs.keys) {
    if (TouchesKeyLocked(k)) return true;
  }
  for (const auto& q : cs.quads) {
    if (graph_) return true;
    for (const auto& p : patterns_) {
      if (p.Matches(q)) return true;
    }
  }
  return false;
}

bool ReadSet::Touched(const ChangeSetPtr& cs) {
  if (!cs) return false;
  bool touched;
  std::vector<ReadSetPtr> joined;
  uint64_t version;
  {
    std::lock_guard l(mu_);
    if (memo_changes_ == cs) return memo_touched_;
    touched = TouchedLocked(*cs);
    joined = joined_;
    version = version_;
  }
  for (size_t i = 0; !touched && i < joined.size(); i++) touched = joined[i]->Touched(cs);
  std::lock_guard l(mu_);
  if (version_ == version) {
    memo_changes_ = cs;
    memo_touched_ = touched;
  }
  return touched;
}

std::vector<ReadSetPtr> ReadSet::NameReads(ChangeInterest& in) {
  std::lock_guard l(mu_);
  if (all_ || graph_ || !prefixes_.empty()) {
    in.all = true;
    return joined_;
  }
  in.keys.insert(in.keys.end(), keys_.begin(), keys_.end());
  in.keys.insert(in.keys.end(), endpoints_.begin(), endpoints_.end());
  for (const auto& p : patterns_) {
    if (!p.subject.empty()) {
      in.terms.push_back({QuadField::kSubject, p.subject});
    } else if (!p.obj.empty()) {
      in.terms.push_back({QuadField::kObject, p.obj});
    } else if (!p.predicate.empty()) {
      in.terms.push_back({QuadField::kPredicate, p.predicate});
    } else if (!p.label.empty()) {
      in.terms.push_back({QuadField::kLabel, p.label});
    } else {
      in.all = true;
      break;
    }
  }
  return joined_;
}

ChangeInterestPtr ReadSet::WaitInterest(ChangeFilter filter, const std::vector<ReadSetPtr>& extra) {
  auto in = std::make_shared<ChangeInterest>();
  in->filter = std::move(filter);
  in->shared = NameReads(*in);
  in->shared.insert(in->shared.end(), extra.begin(), extra.end());
  return in;
}

void ReadSet::AppendReruns(std::vector<Context>& out) {
  std::vector<ReadSetPtr> joined;
  {
    std::lock_guard l(mu_);
    out.insert(out.end(), reruns_.begin(), reruns_.end());
    joined = joined_;
  }
  for (const auto& j : joined) j->AppendReruns(out);
}

Result<uint64_t> ReadSet::WaitChange(const Context& ctx, WorldWaitSeqno& world, uint64_t n) {
  return WaitChange(ctx, world, n, {});
}

namespace {

const Error& ErrReadsTouched() {
  static const Error e = errors::New("reads touched");
  return e;
}

}  // namespace

Result<uint64_t> ReadSet::WaitChange(const Context& ctx, WorldWaitSeqno& world, uint64_t n,
                                     const std::vector<ReadSetPtr>& extra) {
  for (;;) {
    Context added;
    {
      std::lock_guard l(mu_);
      if (!added_) {
        auto [actx, cancel] = context::WithCancel(context::Background());
        added_ = actx;
        end_added_ = cancel;
      }
      added = *added_;
    }
    std::vector<Context> reruns;
    AppendReruns(reruns);
    for (const auto& x : extra) x->AppendReruns(reruns);
    for (const auto& r : reruns) {
      if (r.IsDone()) return n;
    }

    auto self = shared_from_this();
    auto interest = WaitInterest(
        [self, extra](const ChangeSetPtr& cs) {
          if (self->Touched(cs)) return true;
          for (const auto& x : extra) {
            if (x->Touched(cs)) return true;
          }
          return false;
        },
        extra);

    auto [wctx, wcancel] = context::WithCancel(ctx);
    std::vector<context::StopFunc> stops;
    stops.push_back(context::AfterFunc(added, [wcancel] { wcancel(); }));
    for (const auto& r : reruns) stops.push_back(context::AfterFunc(r, [wcancel] { wcancel(); }));

    uint64_t touched_at = 0;
    Error err = WatchInterestedChanges(wctx, world, n, interest,
                                       [&](uint64_t seqno, const ChangeSetPtr&) -> Error {
                                         touched_at = seqno;
                                         return ErrReadsTouched();
                                       });
    for (auto& stop : stops) stop();
    wcancel();

    if (err == ErrReadsTouched()) return touched_at;
    bool rerun = false;
    for (const auto& r : reruns) rerun = rerun || r.IsDone();
    if (!ctx.IsDone() && rerun) return n;
    if (added.IsDone() && !ctx.IsDone() && errors::Is(err, context::Canceled())) continue;
    return errors::Fail(err);
  }
}

// ---- the tracking world state ----

namespace {

class Tracking final : public WorldState,
                       public ObjectPurger,
                       public ObjectBodyBatcher,
                       public ObjectBodyPageBatcher,
                       public ObjectBodyPageSeqnoBatcher,
                       public ObjectRootRefBatcher {
 public:
  Tracking(WorldState& ws, ReadSetPtr reads) : ws_(ws), reads_(std::move(reads)) {}

  Error AccessWorldState(const Context& ctx, const ObjectRef* ref, const AccessFn& fn) override {
    if (bucket::GetEmpty(ref)) reads_->MarkAll();
    return ws_.AccessWorldState(ctx, ref, fn);
  }
  Result<StorageCursorPtr> BuildStorageCursor(const Context& ctx) override {
    return ws_.BuildStorageCursor(ctx);
  }
  Result<uint64_t> GetSeqno(const Context& ctx) override { return ws_.GetSeqno(ctx); }
  Result<uint64_t> WaitSeqno(const Context& ctx, uint64_t n) override {
    return ws_.WaitSeqno(ctx, n);
  }
  Result<ObjectStatePtr> CreateObject(const Context& ctx, std::string_view key,
                                      const ObjectRef* root) override {
    reads_->AddKey(key);
    return ws_.CreateObject(ctx, key, root);
  }
  Result<bool> DeleteObject(const Context& ctx, std::string_view key) override {
    reads_->AddKey(key);
    return ws_.DeleteObject(ctx, key);
  }
  Result<ObjectStatePtr> GetObject(const Context& ctx, std::string_view key) override {
    reads_->AddKey(key);
    return ws_.GetObject(ctx, key);
  }
  Result<bool> HasObject(const Context& ctx, std::string_view key) override {
    reads_->AddKey(key);
    return ws_.HasObject(ctx, key);
  }
  ObjectIteratorPtr IterateObjects(const Context& ctx, std::string_view prefix,
                                   bool reversed) override {
    reads_->AddPrefix(prefix);
    return ws_.IterateObjects(ctx, prefix, reversed);
  }
  Result<ObjectStatePtr> RenameObject(const Context& ctx, std::string_view old_key,
                                      std::string_view new_key, bool descendants) override {
    if (descendants) {
      reads_->AddPrefix(old_key);
      reads_->AddPrefix(new_key);
    }
    reads_->AddKeys({std::string(old_key), std::string(new_key)});
    return ws_.RenameObject(ctx, old_key, new_key, descendants);
  }
  Result<bool> PurgeObject(const Context& ctx, std::string_view key) override {
    reads_->AddKey(key);
    reads_->MarkGraph();
    return world::PurgeObject(ctx, ws_, key);
  }
  Result<std::vector<ObjectRootRef>> GetObjectRootRefsBatch(
      const Context& ctx, const std::vector<std::string>& keys) override {
    reads_->AddKeys(keys);
    return world::GetObjectRootRefsBatch(ctx, ws_, keys);
  }
  Result<std::vector<ObjectBody>> GetObjectBodiesBatch(
      const Context& ctx, const std::vector<std::string>& keys) override {
    reads_->AddKeys(keys);
    return world::GetObjectBodiesBatch(ctx, ws_, keys);
  }
  Result<BodyPage> GetObjectBodiesBatchPage(const Context& ctx,
                                            const std::vector<std::string>& keys,
                                            int64_t budget) override {
    reads_->AddKeys(keys);
    return world::GetObjectBodiesBatchPage(ctx, ws_, keys, budget);
  }
  Result<BodyPage> GetObjectBodiesBatchPageWithSeqno(const Context& ctx,
                                                     const std::vector<std::string>& keys,
                                                     int64_t budget) override {
    reads_->AddKeys(keys);
    if (auto* b = dynamic_cast<ObjectBodyPageSeqnoBatcher*>(&ws_)) {
      return b->GetObjectBodiesBatchPageWithSeqno(ctx, keys, budget);
    }
    auto n = ws_.GetSeqno(ctx);
    if (!n) return errors::Fail(n.error());
    auto page = world::GetObjectBodiesBatchPage(ctx, ws_, keys, budget);
    if (page) page->seqno = *n;
    return page;
  }
  Error AccessCayleyGraph(const Context& ctx, bool write, const CayleyFn& fn) override {
    reads_->MarkGraph();
    return ws_.AccessCayleyGraph(ctx, write, fn);
  }
  Error DeleteGraphObject(const Context& ctx, std::string_view key) override {
    reads_->MarkGraph();
    return ws_.DeleteGraphObject(ctx, key);
  }
  Error DeleteGraphQuad(const Context& ctx, const GraphQuad& q) override {
    reads_->AddPatterns({q});
    return ws_.DeleteGraphQuad(ctx, q);
  }
  Result<std::vector<GraphQuad>> LookupGraphQuads(const Context& ctx, const GraphQuad& filter,
                                                  uint32_t limit) override {
    reads_->AddPatterns({filter});
    return ws_.LookupGraphQuads(ctx, filter, limit);
  }
  Result<std::vector<std::vector<GraphQuad>>> LookupGraphQuadsBatch(
      const Context& ctx, const std::vector<GraphQuad>& filters, uint32_t limit) override {
    reads_->AddPatterns(filters);
    return ws_.LookupGraphQuadsBatch(ctx, filters, limit);
  }
  Result<GraphPathQueryResult> QueryGraphPath(const Context& ctx,
                                              const GraphPathQuery& q) override {
    reads_->MarkGraph();
    return ws_.QueryGraphPath(ctx, q);
  }
  Error SetGraphQuad(const Context& ctx, const GraphQuad& q) override {
    reads_->AddPatterns({q});
    return ws_.SetGraphQuad(ctx, q);
  }
  ApplyOutcome ApplyWorldOp(const Context& ctx, Operation* op, const PeerID& sender) override {
    reads_->MarkAll();
    return ws_.ApplyWorldOp(ctx, op, sender);
  }
  bool GetReadOnly() const override { return ws_.GetReadOnly(); }
  Result<ListedObjects> ListObjectsWithType(const Context& ctx, std::string_view type_id,
                                            std::string_view start_after, uint32_t limit) override {
    GraphQuad p;
    p.predicate = std::string(kTypePredicate);
    p.obj = KeyToGraphValue(std::string(kTypesPrefix) + std::string(type_id));
    reads_->AddPatterns({p});
    return ws_.ListObjectsWithType(ctx, type_id, start_after, limit);
  }
  Result<WorldStagePtr> StageWorldState(const Context& ctx) override {
    reads_->MarkAll();
    return ws_.StageWorldState(ctx);
  }
  Result<bool> Sync(const Context& ctx) override { return ws_.Sync(ctx); }

 private:
  WorldState& ws_;
  const ReadSetPtr reads_;
};

}  // namespace

WorldStatePtr ReadSet::Track(WorldState& ws) {
  return std::make_shared<Tracking>(ws, shared_from_this());
}

// ---- watching ----

Error WatchTouchingChanges(const Context& ctx, WorldWaitSeqno& world, uint64_t n,
                           const ChangeFilter& filter, const ChangeFn& fn) {
  if (auto* w = dynamic_cast<ChangeWatcher*>(&world)) return w->WatchChanges(ctx, n, filter, fn);
  for (;;) {
    auto got = world.WaitSeqno(ctx, n + 1);
    if (!got) return got.error();
    n = *got;
    if (Error err = fn(n, NewUnknownChangeSet())) return err;
  }
}

Error WatchInterestedChanges(const Context& ctx, WorldWaitSeqno& world, uint64_t n,
                             const ChangeInterestPtr& interest, const ChangeFn& fn) {
  if (auto* w = dynamic_cast<IndexedChangeWatcher*>(&world)) {
    return w->WatchIndexedChanges(ctx, n, interest, fn);
  }
  ChangeFilter filter = [interest](const ChangeSetPtr& cs) { return Accepts(interest.get(), cs); };
  return WatchTouchingChanges(ctx, world, n, filter, fn);
}

}  // namespace db::world
