#include "db/world/quadstore/quadstore.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>

#include "db/world/graph.h"
#include "net/hash/hash.h"
#include "util/base58/base58.h"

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

std::string LE64(uint64_t v) {
  std::string s(8, '\0');
  for (int i = 0; i < 8; ++i) s[i] = static_cast<char>((v >> (8 * i)) & 0xff);
  return s;
}
uint64_t GetLE64(std::string_view in) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(in[i]);
  return v;
}
void PutUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}
std::string Uvarint(uint64_t v) {
  std::string s;
  PutUvarint(s, v);
  return s;
}
// One varint at pos; false when truncated or overflowing (at most 10 bytes, a tenth above 1).
bool ReadUvarintAt(std::string_view in, size_t& pos, uint64_t& out) {
  uint64_t v = 0;
  for (int i = 0; i < 10; ++i) {
    if (pos >= in.size()) return false;
    const uint8_t b = static_cast<uint8_t>(in[pos++]);
    if (i == 9 && b > 1) return false;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      out = v;
      return true;
    }
  }
  return false;
}

char DirLetter(QuadDir d) {
  switch (d) {
    case QuadDir::kSubject: return 's';
    case QuadDir::kPredicate: return 'p';
    case QuadDir::kObject: return 'o';
    case QuadDir::kLabel: return 'c';
    case QuadDir::kAny: return 'a';
  }
  return '0';
}
bool DirIsTerm(QuadDir d) { return static_cast<int>(d) >= 1 && static_cast<int>(d) <= 4; }
uint64_t IdOfDir(const std::array<uint64_t, 4>& ids, QuadDir d) {
  return DirIsTerm(d) ? ids[static_cast<int>(d) - 1] : 0;
}

std::string Key2(std::string_view bucket, std::string_view key) {
  const std::string parts[] = {std::string(bucket), std::string(key)};
  return kvtx::quadgraph::EncodeKey(parts);
}
std::string HashKey(std::string_view bucket, const OptValue& v) {
  return Key2(bucket, util::base58::Encode(ValueHash(v)));
}
std::string CountKey(QuadDir d, uint64_t id) {
  return Key2("d", std::string(1, DirLetter(d)) + ":" + Base62(id));
}
std::string PostingKey(const QuadIndex& idx, const std::array<uint64_t, 4>& ids) {
  std::string seg;
  for (QuadDir d : idx.dirs) {
    if (!seg.empty()) seg.push_back(':');
    seg += Base62(IdOfDir(ids, d));
  }
  return Key2(IndexBucketName(idx), seg);
}
// The scan prefix of the postings whose leading ids are ids (all of an index's directions but
// some).
std::string PostingPrefix(const QuadIndex& idx, std::span<const uint64_t> ids) {
  std::string p = Key2(IndexBucketName(idx), "");
  for (uint64_t id : ids) p += Base62(id) + ":";
  return p;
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

Result<uint64_t> ReadMeta(const Context& ctx, FlatTx& tx, std::string_view name) {
  auto v = ReadKey(ctx, tx, Key2("m", name));
  if (!v) return errors::Fail(v.error());
  if (!*v) return uint64_t{0};
  if ((*v)->size() != 8) return errors::Fail(ErrBadRecord());
  return GetLE64(**v);
}
Error AddMeta(const Context& ctx, FlatTx& tx, std::string_view name, int64_t delta) {
  auto v = ReadMeta(ctx, tx, name);
  if (!v) return v.error();
  return tx.Put(ctx, Key2("m", name), LE64(*v + static_cast<uint64_t>(delta)));
}

Result<uint64_t> ReadVarintKey(const Context& ctx, FlatTx& tx, std::string_view key) {
  auto v = ReadKey(ctx, tx, key);
  if (!v) return errors::Fail(v.error());
  if (!*v) return uint64_t{0};
  auto n = FirstUvarint(**v);
  if (!n) return errors::Fail(ErrBadRecord());
  return *n;
}
Error AddVarintKey(const Context& ctx, FlatTx& tx, const std::string& key, int64_t delta) {
  auto v = ReadVarintKey(ctx, tx, key);
  if (!v) return v.error();
  uint64_t n = *v + static_cast<uint64_t>(delta);
  if (n == 0) return tx.Del(ctx, key);
  return tx.Put(ctx, key, Uvarint(n));
}

Result<LogRecord> ReadLog(const Context& ctx, FlatTx& tx, uint64_t id) {
  const std::string key = GraphLogKey(id);
  auto v = ReadKey(ctx, tx, key);
  if (!v) return errors::Fail(v.error());
  if (!*v) return errors::Fail(errors::Errorf("quadstore: node {} not found", id));
  return DecodeLogRecord(key, **v);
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
  return ReadVarintKey(ctx, tx, HashKey("v", v));
}

// The quad ids of a posting list; a malformed list reads as malformed records.
Result<std::vector<uint64_t>> ReadPosting(const Context& ctx, FlatTx& tx, const std::string& key) {
  auto v = ReadKey(ctx, tx, key);
  if (!v) return errors::Fail(v.error());
  if (!*v) return std::vector<uint64_t>{};
  auto ids = DecodeUvarints(**v);
  if (!ids) return errors::Fail(errors::Wrap(ids.error(), "quadstore: posting " + key));
  return ids;
}
Error WritePosting(const Context& ctx, FlatTx& tx, const std::string& key,
                   const std::vector<uint64_t>& ids) {
  if (ids.empty()) return tx.Del(ctx, key);
  std::string v;
  for (uint64_t id : ids) PutUvarint(v, id);
  return tx.Put(ctx, key, v);
}

// The iterator over one key prefix of an open read transaction that it owns. extract appends the
// result nodes of an entry.
class ScanQuadIterator final : public QuadIterator {
 public:
  using Extract =
      std::function<void(std::string_view key, std::string_view value, std::vector<uint64_t>& out)>;
  ScanQuadIterator(FlatTxPtr tx, FlatIteratorPtr it, Extract extract)
      : tx_(std::move(tx)), it_(std::move(it)), extract_(std::move(extract)) {}
  explicit ScanQuadIterator(Error err) : err_(std::move(err)) {}
  ~ScanQuadIterator() override { (void)Close(); }

  bool Next(const Context& ctx) override {
    if (err_ || !it_) return false;
    while (pos_ >= pending_.size()) {
      pending_.clear();
      pos_ = 0;
      if (!it_->Next(ctx)) {
        err_ = it_->Err();
        return false;
      }
      extract_(it_->Key(), it_->Val(), pending_);
    }
    cur_ = NodeRef{pending_[pos_++]};
    return true;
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
  std::vector<uint64_t> pending_;
  size_t pos_ = 0;
};

using Terms = std::array<std::string, 4>;

}  // namespace

Error DeltaError(std::string_view action, const CayleyQuad& q, Error cause) {
  return errors::Wrapf(std::move(cause), "{} {} -- {} -> {}", action, TermText(q.subject()),
                       TermText(q.predicate()), TermText(q.object()));
}

// ---- key layout ----

Result<std::vector<std::string>> DecodeFlatKey(std::string_view key) {
  std::vector<std::string> out(1);
  for (size_t i = 0; i < key.size(); ++i) {
    const char c = key[i];
    if (c == '\\') {
      if (++i >= key.size()) return errors::Fail(errors::New("key ends in an escape"));
      out.back().push_back(key[i]);
    } else if (c == '/') {
      out.emplace_back();
    } else {
      out.back().push_back(c);
    }
  }
  if (out.back().empty()) out.pop_back();
  return out;
}

std::string GraphLogKey(uint64_t id) { return Key2("l", std::to_string(id)); }

std::string IndexBucketName(const QuadIndex& index) {
  std::string name;
  for (QuadDir d : index.dirs) name.push_back(DirLetter(d));
  return name;
}

std::string Base62(uint64_t id) {
  static constexpr char kDigits[] =
      "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  char buf[16];
  size_t n = 0;
  do {
    buf[n++] = kDigits[id % 62];
    id /= 62;
  } while (id != 0);
  std::string out;
  while (n > 0) out.push_back(buf[--n]);
  return out;
}

Result<std::vector<uint64_t>> DecodePostingKey(std::string_view segment, size_t n) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t colon = segment.find(':', start);
    parts.push_back(segment.substr(start, colon == std::string_view::npos ? colon : colon - start));
    if (colon == std::string_view::npos) break;
    start = colon + 1;
  }
  if (parts.size() != n) {
    return errors::Fail(errors::Errorf("want {} IDs, got {}", n, parts.size()));
  }
  std::vector<uint64_t> ids;
  for (std::string_view part : parts) {
    auto bad = [&] { return errors::Fail(errors::New("bad ID \"" + std::string(part) + "\"")); };
    if (part.empty()) return bad();
    uint64_t v = 0;
    for (char c : part) {
      int d;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'z') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'Z') d = c - 'A' + 36;
      else return bad();
      if (v > (UINT64_MAX - static_cast<uint64_t>(d)) / 62) return bad();
      v = v * 62 + static_cast<uint64_t>(d);
    }
    ids.push_back(v);
  }
  return ids;
}

Result<std::vector<uint64_t>> DecodeUvarints(std::string_view data) {
  std::vector<uint64_t> out;
  size_t pos = 0;
  while (pos < data.size()) {
    uint64_t v;
    if (!ReadUvarintAt(data, pos, v)) return errors::Fail(errors::New("bad uvarint"));
    out.push_back(v);
  }
  return out;
}

std::optional<uint64_t> FirstUvarint(std::string_view data) {
  size_t pos = 0;
  uint64_t v;
  if (!ReadUvarintAt(data, pos, v)) return std::nullopt;
  return v;
}

std::string ValueHash(const OptValue& v) {
  auto d = net::hash::SumDigest(net::hash::HashType_SHA256, GraphValueText(v));
  std::string h = d ? std::move(*d) : std::string();
  h.resize(kValueHashSize);
  return h;
}

// ---- log records: 1 id, 2-5 the quad's node ids, 8 a node's value, 9 deleted ----

std::string EncodeLogRecord(const LogRecord& rec) {
  std::string out;
  auto field = [&](int num, uint64_t v) {
    if (v == 0) return;
    PutUvarint(out, static_cast<uint64_t>(num) << 3);
    PutUvarint(out, v);
  };
  field(1, rec.id);
  if (rec.is_quad) {
    for (int i = 0; i < 4; ++i) field(2 + i, rec.terms[i]);
  } else {
    PutUvarint(out, (8u << 3) | 2u);
    PutUvarint(out, rec.value.size());
    out += rec.value;
  }
  field(9, rec.deleted ? 1 : 0);
  return out;
}

Result<LogRecord> DecodeLogRecord(std::string_view key, std::string_view value) {
  LogRecord rec;
  size_t pos = 0;
  while (pos < value.size()) {
    uint64_t tag;
    if (!ReadUvarintAt(value, pos, tag) || (tag >> 3) == 0) return errors::Fail(ErrBadRecord());
    const uint64_t num = tag >> 3;
    switch (tag & 7) {
      case 0: {
        uint64_t v;
        if (!ReadUvarintAt(value, pos, v)) return errors::Fail(ErrBadRecord());
        if (num == 1) rec.id = v;
        else if (num >= 2 && num <= 5) rec.terms[num - 2] = v;
        else if (num == 9) rec.deleted = v != 0;
        break;
      }
      case 2: {
        uint64_t n;
        if (!ReadUvarintAt(value, pos, n) || n > value.size() - pos) {
          return errors::Fail(ErrBadRecord());
        }
        if (num == 8) rec.value.assign(value.substr(pos, n));
        pos += n;
        break;
      }
      case 1:
        if (value.size() - pos < 8) return errors::Fail(ErrBadRecord());
        pos += 8;
        break;
      case 5:
        if (value.size() - pos < 4) return errors::Fail(ErrBadRecord());
        pos += 4;
        break;
      default:
        return errors::Fail(ErrBadRecord());
    }
  }
  rec.is_quad = rec.value.empty();
  // A node record names no quad terms; any it carries mean nothing.
  if (!rec.is_quad) rec.terms = {};
  if (rec.id == 0 || (!key.empty() && key != GraphLogKey(rec.id))) {
    return errors::Fail(ErrBadRecord());
  }
  return rec;
}

// ---- the store ----

QuadStore::QuadStore(std::shared_ptr<kvtx::Store> kv, Options opts)
    : store_(std::move(kv)), kv_(store_) {
  layout_ = opts.trust_quad_indexes.empty() ? DefaultLayout() : std::move(opts.trust_quad_indexes);
}

namespace {

// The id of the stored quad with the node ids, or 0: its posting in the first index lists every
// quad that shares the index's directions; their records tell which one it is.
Result<uint64_t> FindQuadIn(const Context& ctx, FlatTx& tx, const std::vector<QuadIndex>& layout,
                            const std::array<uint64_t, 4>& ids) {
  auto posting = ReadPosting(ctx, tx, PostingKey(layout.front(), ids));
  if (!posting) return errors::Fail(posting.error());
  for (uint64_t q : *posting) {
    auto rec = ReadLog(ctx, tx, q);
    if (!rec) return errors::Fail(rec.error());
    if (rec->is_quad && rec->terms == ids) return q;
  }
  return uint64_t{0};
}

Error PostQuad(const Context& ctx, FlatTx& tx, const QuadIndex& idx,
               const std::array<uint64_t, 4>& ids, uint64_t qid, bool add) {
  const std::string key = PostingKey(idx, ids);
  auto posting = ReadPosting(ctx, tx, key);
  if (!posting) return posting.error();
  auto& list = *posting;
  if (add) {
    list.push_back(qid);
  } else {
    std::erase(list, qid);
  }
  return WritePosting(ctx, tx, key, list);
}

}  // namespace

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
          auto got = FindQuadIn(ctx, tx, layout_, ids);
          if (!got) return got.error();
          exists = *got != 0;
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

    auto horizon = ReadMeta(ctx, tx, "horizon");
    if (!horizon) return horizon.error();
    uint64_t next = *horizon;
    int64_t nodes = 0, quads = 0;
    auto node_of = [&](const OptValue& v, bool create) -> Result<uint64_t> {
      auto id = NodeIDIn(ctx, tx, v);
      if (!id || *id != 0 || !v || !create) return id;
      uint64_t nid = ++next;
      LogRecord rec;
      rec.id = nid;
      rec.value = GraphValueText(v);
      if (Error e = tx.Put(ctx, HashKey("v", v), Uvarint(nid))) return errors::Fail(e);
      if (Error e = tx.Put(ctx, GraphLogKey(nid), EncodeLogRecord(rec))) return errors::Fail(e);
      ++nodes;
      return nid;
    };
    auto add_ref = [&](uint64_t id, const OptValue& v, int64_t delta) -> Error {
      const std::string nkey = HashKey("n", v);
      auto refs = ReadVarintKey(ctx, tx, nkey);
      if (!refs) return refs.error();
      const uint64_t n = *refs + static_cast<uint64_t>(delta);
      if (n != 0) return tx.Put(ctx, nkey, Uvarint(n));
      --nodes;
      if (Error e = tx.Del(ctx, nkey)) return e;
      if (Error e = tx.Del(ctx, HashKey("v", v))) return e;
      return tx.Del(ctx, GraphLogKey(id));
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
      const int64_t step = deltas[i].remove ? -1 : 1;
      uint64_t qid;
      if (deltas[i].remove) {
        auto got = FindQuadIn(ctx, tx, layout_, ids);
        if (!got) return got.error();
        if (*got == 0) return DeltaError("delete", q, ErrQuadNotExist());
        qid = *got;
        if (Error e = tx.Del(ctx, GraphLogKey(qid))) return e;
      } else {
        qid = ++next;
        LogRecord rec;
        rec.id = qid;
        rec.is_quad = true;
        rec.terms = ids;
        if (Error e = tx.Put(ctx, GraphLogKey(qid), EncodeLogRecord(rec))) return e;
      }
      quads += step;
      for (const auto& idx : layout_) {
        if (Error e = PostQuad(ctx, tx, idx, ids, qid, !deltas[i].remove)) return e;
      }
      for (int j = 0; j < 4; ++j) {
        if (ids[j] == 0) continue;
        if (Error e = AddVarintKey(ctx, tx, CountKey(static_cast<QuadDir>(j + 1), ids[j]), step)) {
          return e;
        }
        if (Error e = add_ref(ids[j], q.v[j], step)) return e;
      }
    }
    if (next != *horizon) {
      if (Error e = tx.Put(ctx, Key2("m", "horizon"), LE64(next))) return e;
    }
    if (nodes != 0) {
      if (Error e = AddMeta(ctx, tx, "nodes", nodes)) return e;
    }
    if (quads != 0) {
      if (Error e = AddMeta(ctx, tx, "size", quads)) return e;
    }
    return nullptr;
  });
}

Error QuadStore::RebuildIndexes(const Context& ctx) {
  return kv_.Update(ctx, [&](FlatTx& tx) -> Error {
    std::map<std::string, std::vector<uint64_t>> postings;
    std::vector<std::string> stale;
    for (const auto& idx : layout_) {
      std::vector<kvtx::quadgraph::ScanOption> opts{
          kvtx::quadgraph::RawPrefix{Key2(IndexBucketName(idx), "")}};
      auto it = tx.Scan(ctx, opts);
      while (it->Next(ctx)) stale.emplace_back(it->Key());
      Error e = it->Err();
      (void)it->Close();
      if (e) return e;
    }
    std::vector<kvtx::quadgraph::ScanOption> opts{kvtx::quadgraph::RawPrefix{std::string(kLogPrefix)}};
    auto it = tx.Scan(ctx, opts);
    Error err;
    while (it->Next(ctx)) {
      auto rec = DecodeLogRecord(it->Key(), it->Val());
      if (!rec) {
        err = errors::Wrap(rec.error(), "decode log record \"" + std::string(it->Key()) + "\"");
        break;
      }
      if (!rec->is_quad || rec->deleted) continue;
      for (const auto& idx : layout_) postings[PostingKey(idx, rec->terms)].push_back(rec->id);
    }
    if (!err) err = it->Err();
    (void)it->Close();
    if (err) return err;
    for (const auto& k : stale) {
      if (postings.count(k)) continue;
      if (Error e = tx.Del(ctx, k)) return e;
    }
    for (auto& [k, ids] : postings) {
      std::sort(ids.begin(), ids.end());
      if (Error e = WritePosting(ctx, tx, k, ids)) return e;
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

// Log records of one kind; records that do not decode are passed over.
ScanQuadIterator::Extract LogRecordsOf(bool quads, QuadDir d = QuadDir::kAny, uint64_t want = 0) {
  return [=](std::string_view k, std::string_view v, std::vector<uint64_t>& out) {
    auto rec = DecodeLogRecord(k, v);
    if (!rec || rec->is_quad != quads || rec->deleted) return;
    if (want != 0 && IdOfDir(rec->terms, d) != want) return;
    out.push_back(rec->id);
  };
}

}  // namespace

QuadIteratorPtr QuadStore::NodesAllIterator(const Context& ctx) {
  return ScanPrefixOf(ctx, kv_, std::string(kLogPrefix), LogRecordsOf(false));
}

QuadIteratorPtr QuadStore::QuadsAllIterator(const Context& ctx) {
  return ScanPrefixOf(ctx, kv_, std::string(kLogPrefix), LogRecordsOf(true));
}

QuadIteratorPtr QuadStore::QuadIteratorOf(const Context& ctx, QuadDir d, NodeRef node) {
  if (!DirIsTerm(d) || !node) return std::make_unique<ScanQuadIterator>(nullptr);
  for (const auto& idx : layout_) {
    if (idx.state == IndexState::kComplete && !idx.dirs.empty() && idx.dirs[0] == d) {
      const uint64_t lead[] = {node.key};
      std::string prefix = PostingPrefix(idx, lead);
      if (idx.dirs.size() == 1) prefix.pop_back();  // the whole key, without a separator
      const bool exact = idx.dirs.size() == 1;
      return ScanPrefixOf(ctx, kv_, prefix,
                          [exact, prefix](std::string_view k, std::string_view v,
                                          std::vector<uint64_t>& out) {
                            if (exact && k != prefix) return;
                            if (auto ids = DecodeUvarints(v)) out.insert(out.end(), ids->begin(), ids->end());
                          });
    }
  }
  // No index starts with this direction: every quad record is looked at.
  return ScanPrefixOf(ctx, kv_, std::string(kLogPrefix), LogRecordsOf(true, d, node.key));
}

Result<IteratorSize> QuadStore::QuadIteratorSize(const Context& ctx, QuadDir d, NodeRef node) {
  if (!DirIsTerm(d) || !node) return IteratorSize{0, true};
  uint64_t n = 0;
  Error e = kv_.View(ctx, [&](FlatTx& tx) -> Error {
    auto got = ReadVarintKey(ctx, tx, CountKey(d, node.key));
    if (!got) return got.error();
    n = *got;
    return nullptr;
  });
  if (e) return errors::Fail(e);
  return IteratorSize{static_cast<int64_t>(n), true};
}

Result<NodeRef> QuadStore::QuadDirection(const Context& ctx, NodeRef quad, QuadDir d) {
  if (!DirIsTerm(d)) {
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
    auto n = ReadMeta(ctx, tx, "nodes");
    if (!n) return n.error();
    auto q = ReadMeta(ctx, tx, "size");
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
  if (after == UINT64_MAX) return nullptr;
  const std::string p = PostingPrefix(index, prefix);
  auto tx = kv_.Tx(ctx, false);
  if (!tx) return tx.error();
  // Base 62 does not sort as the numbers do: the entries are read whole and ordered by open id.
  std::map<uint64_t, std::vector<uint64_t>> entries;
  Error err;
  {
    std::vector<kvtx::quadgraph::ScanOption> opts{kvtx::quadgraph::RawPrefix{p}};
    auto it = (*tx)->Scan(ctx, opts);
    while (it->Next(ctx)) {
      auto open = DecodePostingKey(it->Key().substr(p.size()), 1);
      auto quads = DecodeUvarints(it->Val());
      if (!open || !quads) {
        err = ErrBadRecord();
        break;
      }
      if ((*open)[0] <= after) continue;
      auto& list = entries[(*open)[0]];
      list.insert(list.end(), quads->begin(), quads->end());
    }
    if (!err) err = it->Err();
    (void)it->Close();
  }
  FlatTx& ftx = **tx;
  for (const auto& [open, quads] : entries) {
    if (err) break;
    auto live = [&ctx, &ftx, &quads]() -> Result<bool> {
      for (uint64_t q : quads) {
        auto got = ReadKey(ctx, ftx, GraphLogKey(q));
        if (!got) return errors::Fail(got.error());
        if (got->has_value()) return true;
      }
      return false;
    };
    if (Error e = fn(open, live)) {
      if (!errors::Is(e, ErrEndOfStream())) err = e;
      break;
    }
  }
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
