#include "db/world/quadstore/quadstore.h"

#include <fmt/format.h>

#include <map>
#include <set>
#include <unordered_map>

#include "db/world/graph.h"

namespace db::world::quadstore {

namespace errors = base::errors;
using kvtx::quadgraph::FlatIteratorPtr;
using kvtx::quadgraph::FlatTx;
using kvtx::quadgraph::FlatTxPtr;

const Error& ErrQuadExists() {
  static const Error e = errors::New("quad exists");
  return e;
}
const Error& ErrQuadNotExist() {
  static const Error e = errors::New("quad does not exist");
  return e;
}

std::vector<QuadIndex> DefaultLayout() {
  return {QuadIndex{{QuadDir::kSubject, QuadDir::kPredicate}},
          QuadIndex{{QuadDir::kObject, QuadDir::kPredicate, QuadDir::kSubject}}};
}

namespace {

std::string TermText(const OptValue& v) { return v ? GraphValueText(v) : "<nil>"; }

void PutU64(std::string& out, uint64_t v) {
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<char>((v >> (i * 8)) & 0xff));
}
uint64_t GetU64(std::string_view in) {
  uint64_t v = 0;
  for (size_t i = 0; i < 8; ++i) v = (v << 8) | static_cast<uint8_t>(in[i]);
  return v;
}
std::string U64(uint64_t v) {
  std::string s;
  PutU64(s, v);
  return s;
}

std::string NodeKey(std::string_view text) { return "n/" + std::string(text); }
std::string LogKey(uint64_t id) { return "l/" + U64(id); }
std::string PrimaryKey(const std::array<uint64_t, 4>& ids) {
  std::string k = "p/";
  for (uint64_t id : ids) PutU64(k, id);
  return k;
}
std::string CountKey(QuadDir d, uint64_t id) {
  std::string k = "c/";
  k.push_back(static_cast<char>('0' + static_cast<int>(d)));
  PutU64(k, id);
  return k;
}
std::string IndexPrefix(const QuadIndex& idx) {
  std::string k = "i/";
  for (QuadDir d : idx.dirs) k.push_back(static_cast<char>('0' + static_cast<int>(d)));
  k.push_back('/');
  return k;
}
std::string IndexKey(const QuadIndex& idx, const std::array<uint64_t, 4>& ids, uint64_t quad) {
  std::string k = IndexPrefix(idx);
  for (QuadDir d : idx.dirs) PutU64(k, ids[static_cast<int>(d) - 1]);
  PutU64(k, quad);
  return k;
}

std::string EncodeNode(uint64_t refs, std::string_view text) {
  std::string v = "N";
  PutU64(v, refs);
  v.append(text);
  return v;
}
std::string EncodeQuad(const std::array<uint64_t, 4>& ids) {
  std::string v = "Q";
  for (uint64_t id : ids) PutU64(v, id);
  return v;
}

const Error& ErrBadRecord() {
  static const Error e = errors::New("quadstore: malformed log record");
  return e;
}

// Reads a key; absent when missing.
Result<std::optional<std::string>> ReadKey(const Context& ctx, FlatTx& tx, std::string_view key) {
  auto v = tx.Get(ctx, key);
  if (!v) {
    if (errors::Is(v.error(), kvtx::quadgraph::ErrNotFound())) return std::optional<std::string>();
    return errors::Fail(v.error());
  }
  return std::optional<std::string>(std::move(*v));
}

Result<uint64_t> ReadCounter(const Context& ctx, FlatTx& tx, std::string_view key) {
  auto v = ReadKey(ctx, tx, key);
  if (!v) return errors::Fail(v.error());
  if (!*v) return uint64_t{0};
  if ((*v)->size() != 8) return errors::Fail(ErrBadRecord());
  return GetU64(**v);
}

Error AddCounter(const Context& ctx, FlatTx& tx, const std::string& key, int64_t delta) {
  auto v = ReadCounter(ctx, tx, key);
  if (!v) return v.error();
  uint64_t n = *v + static_cast<uint64_t>(delta);
  if (n == 0) return tx.Del(ctx, key);
  return tx.Put(ctx, key, U64(n));
}

Result<LogRecord> ReadLog(const Context& ctx, FlatTx& tx, uint64_t id) {
  auto v = ReadKey(ctx, tx, LogKey(id));
  if (!v) return errors::Fail(v.error());
  if (!*v) return errors::Fail(errors::Errorf("quadstore: node {} not found", id));
  return DecodeLogRecord(LogKey(id), **v);
}

Result<OptValue> NameOfIn(const Context& ctx, FlatTx& tx, uint64_t id) {
  if (id == 0) return OptValue();
  auto rec = ReadLog(ctx, tx, id);
  if (!rec) return errors::Fail(rec.error());
  if (rec->is_quad) return OptValue();
  return ParseGraphValue(rec->value);
}

Result<uint64_t> NodeIDIn(const Context& ctx, FlatTx& tx, const OptValue& v) {
  if (!v) return uint64_t{0};
  auto got = ReadKey(ctx, tx, NodeKey(GraphValueText(v)));
  if (!got) return errors::Fail(got.error());
  if (!*got) return uint64_t{0};
  if ((*got)->size() != 8) return errors::Fail(ErrBadRecord());
  return GetU64(**got);
}

// The iterator over one key prefix of an open read transaction that it owns. extract gives the
// result node of an entry (0 skips it).
class ScanQuadIterator final : public QuadIterator {
 public:
  using Extract = std::function<uint64_t(std::string_view key, std::string_view value)>;
  ScanQuadIterator(FlatTxPtr tx, FlatIteratorPtr it, Extract extract)
      : tx_(std::move(tx)), it_(std::move(it)), extract_(std::move(extract)) {}
  explicit ScanQuadIterator(Error err) : err_(std::move(err)) {}
  ~ScanQuadIterator() override { (void)Close(); }

  bool Next(const Context& ctx) override {
    if (err_ || !it_) return false;
    while (it_->Next(ctx)) {
      uint64_t id = extract_(it_->Key(), it_->Val());
      if (id != 0) {
        cur_ = NodeRef{id};
        return true;
      }
    }
    err_ = it_->Err();
    return false;
  }
  NodeRef Result() const override { return cur_; }
  Error Err() const override { return err_; }
  Error Close() override {
    if (it_) (void)it_->Close();
    it_.reset();
    if (tx_) (void)tx_->Close();
    tx_.reset();
    return nullptr;
  }

 private:
  FlatTxPtr tx_;
  FlatIteratorPtr it_;
  Extract extract_;
  Error err_;
  NodeRef cur_;
};

using Terms = std::array<std::string, 4>;

}  // namespace

Error DeltaError(std::string_view action, const CayleyQuad& q, Error cause) {
  return errors::Wrapf(std::move(cause), "{} {} -- {} -> {}", action, TermText(q.subject()),
                       TermText(q.predicate()), TermText(q.object()));
}

Result<LogRecord> DecodeLogRecord(std::string_view key, std::string_view value) {
  if (key.size() != kLogPrefix.size() + 8 || !key.starts_with(kLogPrefix) || value.empty()) {
    return errors::Fail(ErrBadRecord());
  }
  LogRecord rec;
  rec.id = GetU64(key.substr(kLogPrefix.size()));
  if (value[0] == 'N' && value.size() >= 9) {
    rec.refs = GetU64(value.substr(1));
    rec.value.assign(value.substr(9));
    return rec;
  }
  if (value[0] == 'Q' && value.size() == 33) {
    rec.is_quad = true;
    for (int i = 0; i < 4; ++i) rec.terms[i] = GetU64(value.substr(1 + 8 * i));
    return rec;
  }
  return errors::Fail(ErrBadRecord());
}

QuadStore::QuadStore(std::shared_ptr<kvtx::Store> kv, Options opts)
    : store_(std::move(kv)), kv_(store_) {
  layout_ = opts.trust_quad_indexes.empty() ? DefaultLayout() : std::move(opts.trust_quad_indexes);
}

Error QuadStore::ApplyDeltas(const Context& ctx, const std::vector<QuadDelta>& deltas,
                             bool ignore_duplicates, bool ignore_missing) {
  if (deltas.empty()) return nullptr;
  return kv_.Update(ctx, [&](FlatTx& tx) -> Error {
    // First every delta is checked against the store and the deltas before it, so that a
    // refused batch writes nothing.
    std::map<Terms, bool> present;  // quads changed by earlier deltas of this batch
    std::vector<bool> skip(deltas.size(), false);
    for (size_t i = 0; i < deltas.size(); ++i) {
      if (Error e = ctx.Err()) return e;
      const auto& q = deltas[i].quad;
      Terms t;
      for (int j = 0; j < 4; ++j) t[j] = GraphValueText(q.v[j]);
      bool exists;
      if (auto it = present.find(t); it != present.end()) {
        exists = it->second;
      } else {
        std::array<uint64_t, 4> ids{};
        bool all = true;
        for (int j = 0; j < 4; ++j) {
          auto id = NodeIDIn(ctx, tx, q.v[j]);
          if (!id) return id.error();
          ids[j] = *id;
          if (q.v[j] && *id == 0) all = false;
        }
        exists = false;
        if (all) {
          auto got = ReadKey(ctx, tx, PrimaryKey(ids));
          if (!got) return got.error();
          exists = got->has_value();
        }
      }
      if (!deltas[i].remove && exists) {
        if (!ignore_duplicates) return DeltaError("add", q, ErrQuadExists());
        skip[i] = true;
      } else if (deltas[i].remove && !exists) {
        if (!ignore_missing) return DeltaError("delete", q, ErrQuadNotExist());
        skip[i] = true;
      }
      present[t] = !deltas[i].remove;
    }

    auto horizon = ReadCounter(ctx, tx, "m/horizon");
    if (!horizon) return horizon.error();
    uint64_t next = *horizon;
    int64_t nodes = 0, quads = 0;
    auto node_of = [&](const OptValue& v, bool create) -> Result<uint64_t> {
      auto id = NodeIDIn(ctx, tx, v);
      if (!id || *id != 0 || !v || !create) return id;
      uint64_t nid = ++next;
      std::string text = GraphValueText(v);
      if (Error e = tx.Put(ctx, NodeKey(text), U64(nid))) return errors::Fail(e);
      if (Error e = tx.Put(ctx, LogKey(nid), EncodeNode(0, text))) return errors::Fail(e);
      ++nodes;
      return nid;
    };
    auto add_ref = [&](uint64_t id, int64_t delta) -> Error {
      auto rec = ReadLog(ctx, tx, id);
      if (!rec) return rec.error();
      uint64_t refs = rec->refs + static_cast<uint64_t>(delta);
      if (refs == 0) {
        --nodes;
        if (Error e = tx.Del(ctx, NodeKey(rec->value))) return e;
        return tx.Del(ctx, LogKey(id));
      }
      return tx.Put(ctx, LogKey(id), EncodeNode(refs, rec->value));
    };
    for (size_t i = 0; i < deltas.size(); ++i) {
      if (skip[i]) continue;
      if (Error e = ctx.Err()) return e;
      const auto& q = deltas[i].quad;
      std::array<uint64_t, 4> ids{};
      for (int j = 0; j < 4; ++j) {
        auto id = node_of(q.v[j], !deltas[i].remove);
        if (!id) return id.error();
        ids[j] = *id;
      }
      const std::string pk = PrimaryKey(ids);
      const int64_t step = deltas[i].remove ? -1 : 1;
      uint64_t qid;
      if (deltas[i].remove) {
        auto got = ReadKey(ctx, tx, pk);
        if (!got) return got.error();
        if (!*got || (*got)->size() != 8) return DeltaError("delete", q, ErrQuadNotExist());
        qid = GetU64(**got);
        if (Error e = tx.Del(ctx, pk)) return e;
        if (Error e = tx.Del(ctx, LogKey(qid))) return e;
      } else {
        qid = ++next;
        if (Error e = tx.Put(ctx, pk, U64(qid))) return e;
        if (Error e = tx.Put(ctx, LogKey(qid), EncodeQuad(ids))) return e;
      }
      quads += step;
      for (const auto& idx : layout_) {
        const std::string ik = IndexKey(idx, ids, qid);
        if (Error e = deltas[i].remove ? tx.Del(ctx, ik) : tx.Put(ctx, ik, "")) return e;
      }
      for (int j = 0; j < 4; ++j) {
        if (ids[j] == 0) continue;
        if (Error e = AddCounter(ctx, tx, CountKey(static_cast<QuadDir>(j + 1), ids[j]), step)) {
          return e;
        }
        if (Error e = add_ref(ids[j], step)) return e;
      }
    }
    if (next != *horizon) {
      if (Error e = tx.Put(ctx, "m/horizon", U64(next))) return e;
    }
    if (nodes != 0) {
      if (Error e = AddCounter(ctx, tx, "m/nodes", nodes)) return e;
    }
    if (quads != 0) {
      if (Error e = AddCounter(ctx, tx, "m/quads", quads)) return e;
    }
    return nullptr;
  });
}

Result<OptValue> QuadStore::NameOf(const Context& ctx, NodeRef node) {
  Result<OptValue> out = OptValue();
  Error e = kv_.View(ctx, [&](FlatTx& tx) -> Error {
    out = NameOfIn(ctx, tx, node.key);
    return out ? nullptr : out.error();
  });
  if (e) return errors::Fail(e);
  return out;
}

Result<NodeRef> QuadStore::ValueOf(const Context& ctx, const OptValue& v) {
  uint64_t id = 0;
  Error e = kv_.View(ctx, [&](FlatTx& tx) -> Error {
    auto got = NodeIDIn(ctx, tx, v);
    if (!got) return got.error();
    id = *got;
    return nullptr;
  });
  if (e) return errors::Fail(e);
  return NodeRef{id};
}

Result<QuadWriterPtr> QuadStore::NewQuadWriter(const Context&) {
  return NewSingleReplicationWriter(*this);
}

namespace {

QuadIteratorPtr ScanPrefixOf(const Context& ctx, kvtx::quadgraph::KV& kv, std::string prefix,
                             ScanQuadIterator::Extract extract) {
  auto tx = kv.Tx(ctx, false);
  if (!tx) return std::make_unique<ScanQuadIterator>(tx.error());
  std::vector<kvtx::quadgraph::ScanOption> opts{kvtx::quadgraph::RawPrefix{std::move(prefix)}};
  auto it = (*tx)->Scan(ctx, opts);
  return std::make_unique<ScanQuadIterator>(std::move(*tx), std::move(it), std::move(extract));
}

uint64_t ValueID(std::string_view, std::string_view v) { return v.size() == 8 ? GetU64(v) : 0; }
uint64_t LastID(std::string_view k, std::string_view) {
  return k.size() >= 8 ? GetU64(k.substr(k.size() - 8)) : 0;
}

}  // namespace

QuadIteratorPtr QuadStore::NodesAllIterator(const Context& ctx) {
  return ScanPrefixOf(ctx, kv_, "n/", ValueID);
}

QuadIteratorPtr QuadStore::QuadsAllIterator(const Context& ctx) {
  return ScanPrefixOf(ctx, kv_, "p/", ValueID);
}

QuadIteratorPtr QuadStore::QuadIteratorOf(const Context& ctx, QuadDir d, NodeRef node) {
  if (d == QuadDir::kAny || static_cast<int>(d) > 4 || !node) {
    return std::make_unique<ScanQuadIterator>(nullptr);
  }
  for (const auto& idx : layout_) {
    if (idx.state == IndexState::kComplete && !idx.dirs.empty() && idx.dirs[0] == d) {
      return ScanPrefixOf(ctx, kv_, IndexPrefix(idx) + U64(node.key), LastID);
    }
  }
  // No index starts with this direction: every quad is looked at through its primary key.
  const size_t at = 2 + 8 * (static_cast<size_t>(d) - 1);
  return ScanPrefixOf(ctx, kv_, "p/", [at, want = node.key](std::string_view k, std::string_view v) {
    if (k.size() < at + 8 || GetU64(k.substr(at)) != want) return uint64_t{0};
    return ValueID(k, v);
  });
}

Result<IteratorSize> QuadStore::QuadIteratorSize(const Context& ctx, QuadDir d, NodeRef node) {
  if (d == QuadDir::kAny || static_cast<int>(d) > 4 || !node) return IteratorSize{0, true};
  uint64_t n = 0;
  Error e = kv_.View(ctx, [&](FlatTx& tx) -> Error {
    auto got = ReadCounter(ctx, tx, CountKey(d, node.key));
    if (!got) return got.error();
    n = *got;
    return nullptr;
  });
  if (e) return errors::Fail(e);
  return IteratorSize{static_cast<int64_t>(n), true};
}

Result<NodeRef> QuadStore::QuadDirection(const Context& ctx, NodeRef quad, QuadDir d) {
  if (d == QuadDir::kAny || static_cast<int>(d) > 4) {
    return errors::Fail(errors::Errorf("quadstore: invalid direction {}", static_cast<int>(d)));
  }
  NodeRef out;
  Error e = kv_.View(ctx, [&](FlatTx& tx) -> Error {
    auto rec = ReadLog(ctx, tx, quad.key);
    if (!rec) return rec.error();
    if (!rec->is_quad) return errors::Errorf("quadstore: node {} is not a quad", quad.key);
    out = NodeRef{rec->terms[static_cast<int>(d) - 1]};
    return nullptr;
  });
  if (e) return errors::Fail(e);
  return out;
}

Result<CayleyQuad> QuadStore::Quad(const Context& ctx, NodeRef quad) {
  CayleyQuad out;
  Error e = kv_.View(ctx, [&](FlatTx& tx) -> Error {
    auto rec = ReadLog(ctx, tx, quad.key);
    if (!rec) return rec.error();
    if (!rec->is_quad) return errors::Errorf("quadstore: node {} is not a quad", quad.key);
    for (int i = 0; i < 4; ++i) {
      auto v = NameOfIn(ctx, tx, rec->terms[i]);
      if (!v) return v.error();
      out.v[i] = std::move(*v);
    }
    return nullptr;
  });
  if (e) return errors::Fail(e);
  return out;
}

Result<CayleyQuad> QuadStore::QuadOfRecord(const Context& ctx, const LogRecord& rec) {
  if (!rec.is_quad) return errors::Fail(errors::Errorf("quadstore: node {} is not a quad", rec.id));
  CayleyQuad out;
  Error e = kv_.View(ctx, [&](FlatTx& tx) -> Error {
    for (int i = 0; i < 4; ++i) {
      auto v = NameOfIn(ctx, tx, rec.terms[i]);
      if (!v) return v.error();
      out.v[i] = std::move(*v);
    }
    return nullptr;
  });
  if (e) return errors::Fail(e);
  return out;
}

Result<GraphStats> QuadStore::Stats(const Context& ctx, bool) {
  GraphStats st;
  st.exact = true;
  Error e = kv_.View(ctx, [&](FlatTx& tx) -> Error {
    auto n = ReadCounter(ctx, tx, "m/nodes");
    if (!n) return n.error();
    auto q = ReadCounter(ctx, tx, "m/quads");
    if (!q) return q.error();
    st.nodes = static_cast<int64_t>(*n);
    st.quads = static_cast<int64_t>(*q);
    return nullptr;
  });
  if (e) return errors::Fail(e);
  return st;
}

Result<std::vector<std::vector<CayleyQuad>>> QuadStore::CollectFilteredQuadsBatch(
    const Context& ctx, const std::vector<CayleyQuad>& filters, uint32_t limit) {
  return CollectFilteredFullQuadsBatch(ctx, *this, filters, limit);
}

Error QuadStore::ScanIndex(const Context& ctx, const QuadIndex& index,
                           std::span<const uint64_t> prefix, uint64_t after,
                           const IndexEntryFn& fn) {
  if (prefix.size() + 1 != index.dirs.size()) {
    return errors::New("quadstore: an index scan must leave one direction open");
  }
  std::string p = IndexPrefix(index);
  for (uint64_t id : prefix) PutU64(p, id);
  auto tx = kv_.Tx(ctx, false);
  if (!tx) return tx.error();
  std::vector<kvtx::quadgraph::ScanOption> opts{kvtx::quadgraph::RawPrefix{p}};
  auto it = (*tx)->Scan(ctx, opts);
  Error err;
  bool more = after == UINT64_MAX ? false : it->Seek(ctx, p + U64(after + 1));
  uint64_t last_open = 0;
  bool have_last = false;
  FlatTx& ftx = **tx;
  while (more) {
    std::string_view k = it->Key();
    if (k.size() != p.size() + 16) {
      err = ErrBadRecord();
      break;
    }
    uint64_t open = GetU64(k.substr(p.size()));
    uint64_t quad = GetU64(k.substr(p.size() + 8));
    if (!have_last || open != last_open) {
      have_last = true;
      last_open = open;
      // Every quad of an entry is live while its index key stands: removal deletes the index
      // keys with the quad.
      auto live = [&ctx, &ftx, quad]() -> Result<bool> {
        auto got = ReadKey(ctx, ftx, LogKey(quad));
        if (!got) return errors::Fail(got.error());
        return got->has_value();
      };
      if (Error e = fn(open, live)) {
        if (!errors::Is(e, ErrEndOfStream())) err = e;
        break;
      }
    }
    more = it->Next(ctx);
  }
  if (!err) err = it->Err();
  (void)it->Close();
  (void)(*tx)->Close();
  return err;
}

Result<Graph> NewGraph(const Context&, std::shared_ptr<kvtx::Store> store, Options opts) {
  if (!store) return errors::Fail(errors::New("quadstore: no key-value store"));
  Graph g;
  g.store = std::make_shared<QuadStore>(std::move(store), std::move(opts));
  g.writer = NewSingleReplicationWriter(*g.store);
  return g;
}

}  // namespace db::world::quadstore
