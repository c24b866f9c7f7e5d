#include "db/q9db/state.h"

#include <algorithm>

namespace db::q9db {

namespace errors = base::errors;

// States.

StatePtr State::Derive() const {
  auto s = std::make_shared<State>();
  s->seq = seq;
  s->ckpt = ckpt;
  s->gen = gen;
  s->sb = sb;
  s->root = root;
  s->deltas = deltas;
  s->count = count;
  s->overlay = overlay;
  s->filter = filter;
  s->overlay_bytes = overlay_bytes;
  s->log_bytes = log_bytes;
  s->pos = pos;
  s->end = end;
  s->crc = crc;
  s->logged = logged;
  return s;
}

void State::Apply(std::span<const Record> records) {
  for (const Record& r : records) {
    seq = r.seq;
    crc = r.crc;
    log_bytes += r.size;
    // Only commit records change keys; a jump, or a record of a kind this engine does not know,
    // only takes its place in the chain.
    if (r.kind != kCommit) continue;
    count += r.delta;
    logged = std::max(logged, r.durable);
    for (const Op& op : r.ops) {
      OEntry e{op.key, op.del, op.del ? Value::Deleted() : op.val, r.seq, r.own};
      filter->Add(op.key);
      if (auto prev = overlay.Set(e)) overlay_bytes -= prev->Accounted();
      overlay_bytes += e.Accounted();
    }
  }
}

StatePtr NewState(std::vector<DeltaPtr> deltas, int64_t filter_size, const Superblock& sb) {
  auto s = std::make_shared<State>();
  s->seq = s->ckpt = s->logged = sb.seq;
  s->gen = sb.gen;
  s->root = sb.root;
  s->sb = sb;
  s->deltas = std::move(deltas);
  s->count = int64_t(sb.count);
  s->filter = std::make_shared<Filter>(filter_size);
  s->pos = sb.log_pos;
  s->end = sb.log_end;
  s->crc = sb.log_crc;
  return s;
}

void Carried::Add(const OEntry& e) {
  if (e.seq <= seq) return;
  if (auto prev = overlay.Set(e)) bytes -= prev->Accounted();
  filter->Add(e.key);
  bytes += e.Accounted();
}

void Carried::AddRecord(const Record& r) {
  if (r.kind != kCommit) return;
  for (const Op& op : r.ops)
    Add(OEntry{op.key, op.del, op.del ? Value::Deleted() : op.val, r.seq, r.own});
}

StatePtr Rebase(const State& old, std::vector<DeltaPtr> deltas, int64_t filter_size,
                const Superblock& sb) {
  StatePtr s = old.Derive();
  Carried c(sb.seq, filter_size);
  old.overlay.Scan([&](const OEntry& e) {
    c.Add(e);
    return true;
  });
  s->overlay = std::move(c.overlay);
  s->filter = std::move(c.filter);
  s->overlay_bytes = c.bytes;
  s->gen = sb.gen;
  s->sb = sb;
  s->root = sb.root;
  s->deltas = std::move(deltas);
  s->ckpt = sb.seq;
  s->logged = std::max(s->logged, sb.seq);
  s->log_bytes = 0;
  return s;
}

// Lookups.

Result<Found> Above(Pager& p, const State& st, std::string_view key) {
  if (!st.overlay.Empty() && st.filter->MayHave(key)) {
    if (const OEntry* e = st.overlay.Get(key)) {
      Found f{e->val, true, nullptr, 0, e->own};
      f.val.del = e->del;
      return f;
    }
  }
  for (const DeltaPtr& d : st.deltas) {
    if (!d->Has(key)) continue;
    Found f;
    auto r = p.Get(d->ref.root, key, &f.hold, &f.pos);
    if (!r) return errors::Fail(r.error());
    if (r->second) {
      f.val = r->first;
      f.found = true;
      return f;
    }
  }
  return Found{};
}

Result<Found> Lookup(Pager& p, const State& st, std::string_view key) {
  auto a = Above(p, st, key);
  if (!a) return a;
  if (a->found) {
    a->found = !a->val.del;
    return a;
  }
  Found f;
  auto r = p.Get(st.root, key, &f.hold, &f.pos);
  if (!r) return errors::Fail(r.error());
  f.val = r->first;
  f.found = r->second;
  return f;
}

Result<std::vector<Found>> LookupBatch(const base::context::Context& ctx, Pager& p, const State& st,
                                       std::span<const std::string_view> keys) {
  std::vector<Found> out(keys.size());
  std::vector<size_t> pending;
  pending.reserve(keys.size());
  for (size_t i = 0; i < keys.size(); i++) {
    const OEntry* e = st.filter->MayHave(keys[i]) ? st.overlay.Get(keys[i]) : nullptr;
    if (e) {
      out[i] = Found{e->val, !e->del, nullptr, 0, e->own};
    } else {
      pending.push_back(i);
    }
  }
  // Resolves the pending keys in one tree; with `rest` set, keys not found there go to it.
  auto resolve = [&](uint64_t root, const std::vector<size_t>& which,
                     std::vector<size_t>* rest) -> Error {
    std::vector<std::string_view> ks;
    ks.reserve(which.size());
    for (size_t i : which) ks.push_back(keys[i]);
    auto b = p.GetBatch(ctx, root, ks);
    if (!b) return b.error();
    for (size_t j = 0; j < which.size(); j++) {
      if (!b->found[j]) {
        if (rest) rest->push_back(which[j]);
        continue;
      }
      Found& f = out[which[j]];
      f.val = b->values[j];
      f.found = !f.val.del;
      f.hold = std::move(b->hold[j]);
    }
    return nullptr;
  };
  for (const DeltaPtr& d : st.deltas) {
    if (pending.empty()) break;
    std::vector<size_t> cand, rest;
    for (size_t i : pending) (d->Has(keys[i]) ? cand : rest).push_back(i);
    if (cand.empty()) continue;
    std::vector<size_t> missed;
    if (Error e = resolve(d->ref.root, cand, &missed)) return errors::Fail(e);
    // Both lists are in position order; merge them back into one.
    std::vector<size_t> merged;
    merged.reserve(rest.size() + missed.size());
    std::merge(rest.begin(), rest.end(), missed.begin(), missed.end(), std::back_inserter(merged));
    pending = std::move(merged);
  }
  if (!pending.empty()) {
    if (Error e = resolve(st.root, pending, nullptr)) return errors::Fail(e);
  }
  return out;
}

Error Prefetch(const base::context::Context& ctx, Pager& p, const State& st,
               std::span<const std::string_view> keys) {
  if (keys.empty()) return nullptr;
  auto none = [](const NodeRef&, size_t, size_t) {};
  for (const DeltaPtr& d : st.deltas) {
    std::vector<std::string_view> ks;
    for (std::string_view k : keys) {
      if (d->Has(k)) ks.push_back(k);
    }
    if (Error e = p.Descend(ctx, d->ref.root, ks, none)) return e;
  }
  return p.Descend(ctx, st.root, keys, none);
}

std::optional<std::string> PrefixSuccessor(std::string_view prefix) {
  std::string s(prefix);
  while (!s.empty() && uint8_t(s.back()) == 0xFF) s.pop_back();
  if (s.empty()) return std::nullopt;
  s.back() = char(uint8_t(s.back()) + 1);
  return s;
}

// The iterator's layers.

// A layer's position is read often while merging, so each layer keeps its validity and current
// key at hand after every move.
class Iterator::Layer {
 public:
  virtual ~Layer() = default;
  virtual void Seek(std::optional<std::string_view> key, bool reverse) = 0;
  virtual void Step(bool reverse) = 0;
  virtual bool Del() const = 0;
  // The value: buffered data, or a stored value with what keeps it alive.
  virtual bool Buffered() const { return false; }
  virtual std::string_view Data() const { return {}; }
  virtual q9db::Value Val() const { return {}; }
  virtual Cursor* cursor() { return nullptr; }
  bool Valid() const { return valid_; }
  std::string_view Key() const { return key_; }
  // The current key is known to begin with the walk's prefix without comparing it.
  bool Inside() const { return inside_; }

 protected:
  bool valid_ = false;
  bool inside_ = false;
  std::string_view key_;
};

namespace {

template <class Map>
class TreeLayer : public Iterator::Layer {
 public:
  explicit TreeLayer(const Map& m) : c_(m) {}
  void Seek(std::optional<std::string_view> key, bool reverse) override {
    if (!key) {
      reverse ? c_.SeekLast() : c_.SeekFirst();
    } else if (reverse) {
      c_.SeekLE(*key);
    } else {
      c_.SeekGE(*key);
    }
    Sync();
  }
  void Step(bool reverse) override {
    reverse ? c_.Prev() : c_.Next();
    Sync();
  }

 protected:
  void Sync() {
    valid_ = c_.Valid();
    key_ = valid_ ? std::string_view(c_.key()) : std::string_view();
  }
  typename Map::Cursor c_;
};

class ChangesLayer final : public TreeLayer<Changes> {
 public:
  using TreeLayer::TreeLayer;
  bool Del() const override { return c_.value().del; }
  bool Buffered() const override { return true; }
  std::string_view Data() const override { return c_.value().data; }
};

class OverlayLayer final : public TreeLayer<Overlay::Tree> {
 public:
  using TreeLayer::TreeLayer;
  bool Del() const override { return false; }
  q9db::Value Val() const override { return c_.value().val; }
};

class PageLayer final : public Iterator::Layer {
 public:
  PageLayer(Pager* p, uint64_t root, bool scan, std::string_view prefix)
      : c_(p, root, scan), prefix_(prefix) {}
  void Seek(std::optional<std::string_view> key, bool reverse) override {
    c_.Seek(key, reverse);
    Sync();
  }
  void Step(bool reverse) override {
    c_.Step(reverse);
    Sync();
  }
  bool Del() const override { return c_.Del(); }
  q9db::Value Val() const override { return c_.Val(); }
  Cursor* cursor() override { return &c_; }

 private:
  void Sync() {
    valid_ = c_.Valid();
    if (!valid_) {
      key_ = {};
      inside_ = false;
      return;
    }
    key_ = c_.Key();
    // Keys sharing a prefix are contiguous and a leaf's keys ascend (decoding refuses a page
    // whose keys do not), so when a leaf's first and last keys have the prefix, all of its keys
    // do.
    if (c_.Leaves() != leaf_) {
      leaf_ = c_.Leaves();
      const Node* n = c_.Leaf();
      whole_ = prefix_.empty() ||
               (n->Key(0).starts_with(prefix_) && n->Key(n->n() - 1).starts_with(prefix_));
    }
    inside_ = whole_;
  }
  Cursor c_;
  std::string_view prefix_;
  uint64_t leaf_ = 0;  // the cursor's leaf that whole_ is about
  bool whole_ = false;
};

}  // namespace

Iterator::Iterator(Pager* p, StatePtr st, const Changes* changes, std::string prefix, bool reverse,
                   bool scan)
    : p_(p), st_(std::move(st)), prefix_(std::move(prefix)), reverse_(reverse), scan_(scan) {
  // A layer with nothing in it never takes part in the merge, so it is left out; the transaction's
  // changes and the overlay are snapshots taken here and cannot fill up later.
  if (changes && !changes->Empty()) layers_.push_back(std::make_unique<ChangesLayer>(*changes));
  if (!st_->overlay.live().Empty()) {
    layers_.push_back(std::make_unique<OverlayLayer>(st_->overlay.live()));
  }
  for (const DeltaPtr& d : st_->deltas) {
    if (d->ref.root != 0) {
      layers_.push_back(std::make_unique<PageLayer>(p, d->ref.root, true, prefix_));
    }
  }
  if (st_->root != 0) layers_.push_back(std::make_unique<PageLayer>(p, st_->root, scan, prefix_));
  for (auto& l : layers_) {
    if (Cursor* c = l->cursor()) pages_.push_back(c);
  }
  // One tree alone needs no merging: it is walked without comparing keys between layers.
  if (layers_.size() == 1 && pages_.size() == 1) solo_ = layers_[0].get();
  // Without tombstones in the overlay nothing there can hide a stored key.
  tombstones_ = st_->overlay.HasDead();
}

Iterator::~Iterator() = default;

void Iterator::Close() {
  ok_ = false;
  if (!err_) err_ = kvtx::ErrDiscarded();
}

// Every layer standing on k steps once. k may be a view into the key of the layer `at`, which
// therefore moves last.
void Iterator::StepPast(std::string_view k, Layer* at) {
  if (solo_) {
    static_cast<PageLayer*>(solo_)->PageLayer::Step(reverse_);
    return;
  }
  for (auto& l : layers_) {
    if (l.get() != at && l->Valid() && l->Key() == k) l->Step(reverse_);
  }
  if (at) at->Step(reverse_);
}

Iterator::Layer* Iterator::Front() const {
  Layer* front = nullptr;
  std::string_view fk;
  for (auto& lp : layers_) {
    Layer* l = lp.get();
    if (!l->Valid()) continue;
    std::string_view k = l->Key();
    if (!front || (reverse_ ? k > fk : k < fk)) {
      front = l;
      fk = k;
    }
  }
  return front;
}

void Iterator::Settle() {
  auto* solo = static_cast<PageLayer*>(solo_);
  for (;;) {
    Layer* front;
    if (solo) {
      front = solo->Valid() ? solo : nullptr;
      if (const Error& e = pages_[0]->err()) err_ = e;
    } else {
      front = Front();
      for (Cursor* c : pages_) {
        if (const Error& e = c->err()) {
          err_ = e;
          break;
        }
      }
    }
    if (!front || err_) {
      ok_ = false;
      cur_ = nullptr;
      return;
    }
    std::string_view fk = front->Key();
    if (front->Inside() || fk.starts_with(prefix_)) {
      bool hidden =
          tombstones_ && front->cursor() && st_->filter->MayHave(fk) && st_->overlay.GetDead(fk);
      bool del = solo ? solo->PageLayer::Del() : front->Del();
      if (!hidden && !del) {
        ok_ = true;
        key_ = fk;
        cur_ = front;
        return;
      }
    } else if (reverse_ ? fk < prefix_ : fk > prefix_) {
      ok_ = false;
      cur_ = nullptr;
      return;
    }
    StepPast(fk, front);
  }
}

Error Iterator::SeekTo(std::optional<std::string_view> key) {
  if (err_) return err_;
  started_ = true;
  std::optional<std::string> from;
  if (key) {
    from.emplace(*key);
  } else if (!prefix_.empty()) {
    from = reverse_ ? PrefixSuccessor(prefix_) : std::optional<std::string>(prefix_);
  }
  for (auto& l : layers_) {
    if (from) {
      l->Seek(std::string_view(*from), reverse_);
    } else {
      l->Seek(std::nullopt, reverse_);
    }
  }
  Settle();
  return err_;
}

bool Iterator::Next() {
  if (err_) return false;
  if (!started_) {
    SeekTo(std::nullopt);
    return Valid();
  }
  if (!ok_) return false;
  StepPast(key_, cur_);
  Settle();
  return Valid();
}

Result<std::string_view> Iterator::Value() {
  if (!Valid()) return errors::Fail(err_ ? err_ : kvtx::ErrNotFound());
  if (cur_ != solo_ && cur_->Buffered()) return cur_->Data();
  Cursor* c = cur_ == solo_ ? pages_[0] : cur_->cursor();
  q9db::Value v = c ? c->Val() : cur_->Val();
  if (!v.is_ref) return v.inl;
  // A view in place stays valid while this iterator holds its state; bytes read into memory are
  // kept until the next value.
  return c ? p_->Extent(v.ref, !scan_, value_, c->Leaf(), c->Pos())
           : p_->Extent(v.ref, !scan_, value_);
}

q9db::Value Iterator::Stored() const {
  if (!Valid() || cur_->Buffered()) return {};
  return cur_->Val();
}

size_t Iterator::ValueLen() const {
  if (!Valid()) return 0;
  if (cur_->Buffered()) return cur_->Data().size();
  q9db::Value v = cur_->Val();
  return v.is_ref ? v.ref.n : v.inl.size();
}

}  // namespace db::q9db
