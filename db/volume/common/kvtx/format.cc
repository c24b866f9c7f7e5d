// Store format versions of the block volume and the migrations from older layouts. Every batch
// runs in one write transaction that commits whole or changes nothing, and deletes or converts
// its inputs, so an interrupted migration continues where it stopped at the next open.
#include <charconv>
#include <map>

#include "db/block/gc/keys.h"
#include "db/block/gc/legacy.h"
#include "db/block/readclass/readclass.h"
#include "db/kvtx/prefixer/prefixer.h"
#include "db/kvtx/txstore.h"
#include "db/volume/common/kvtx/volume.h"
#include "db/volume/volume.h"
#include "util/base58/base58.h"

namespace db::volume::common::kvtx {

namespace errors = base::errors;
namespace gc = block::gc;
using ::db::kvtx::Tx;

namespace {

constexpr size_t kMoveBytes = 32 << 20;
constexpr size_t kBatchKeys = 8192;
constexpr std::string_view kCayleyPrefix = "gc/";
constexpr std::string_view kCayleyRecords = "gc/l/";
constexpr std::string_view kLegacyGraphPrefix = "refs/gc/l/";

std::string After(std::string_view key) {
  std::string k(key);
  k.push_back('\0');
  return k;
}

// One write transaction, committed in order and discarded on every way out.
template <class F>
Error Batch(const Context& ctx, KVStore& store, F&& fn) {
  auto tx = store.NewTransaction(ctx, true);
  if (!tx) return tx.error();
  Error err = fn(**tx);
  if (!err) err = ::db::kvtx::CommitOrdered(ctx, **tx);
  (*tx)->Discard();
  return err;
}

// A reference graph over the graph prefix of an open transaction.
std::unique_ptr<gc::RefGraph> GraphIn(Tx& tx) {
  std::shared_ptr<::db::kvtx::TxOps> ops(&tx, [](::db::kvtx::TxOps*) {});
  return std::make_unique<gc::RefGraph>(std::make_shared<::db::kvtx::prefixer::Prefixer>(
      std::make_shared<::db::kvtx::TxStore>(std::move(ops)), std::string(kGraphPrefix)));
}

// Keys (up to kBatchKeys) under prefix from start; more tells whether keys remain.
Result<std::vector<std::string>> ReadKeys(const Context& ctx, Tx& tx, std::string_view prefix,
                                          const std::string& start, bool* more) {
  std::vector<std::string> keys;
  auto it = tx.Iterate(ctx, prefix, true, false);
  if (Error e = it->Seek(start)) return errors::Fail(e);
  for (; it->Valid(); it->Next()) {
    if (keys.size() == kBatchKeys) {
      *more = true;
      break;
    }
    keys.emplace_back(it->Key());
  }
  if (Error e = it->Err()) return errors::Fail(e);
  it->Close();
  return keys;
}

Error DeletePrefix(const Context& ctx, KVStore& store, std::string_view prefix) {
  std::string start(prefix);
  for (;;) {
    bool more = false, empty = false;
    if (Error e = Batch(ctx, store, [&](Tx& tx) -> Error {
          auto keys = ReadKeys(ctx, tx, prefix, start, &more);
          if (!keys) return keys.error();
          empty = keys->empty();
          for (const auto& k : *keys) {
            if (Error e2 = tx.Delete(ctx, k)) return e2;
          }
          if (!keys->empty()) start = After(keys->back());
          return nullptr;
        })) {
      return e;
    }
    if (empty || !more) return nullptr;
  }
}

Error MigrateBase58BlockKeys(const Context& ctx, KVStore& store, const store::kvkey::KVKey& key) {
  std::string p = key.GetBlockFullPrefix();
  std::string start = p + '\x0b';
  for (;;) {
    bool more = false, empty = false;
    if (Error e = Batch(ctx, store, [&](Tx& tx) -> Error {
          std::vector<std::pair<std::string, std::string>> moves;
          size_t bytes = 0;
          auto it = tx.Iterate(ctx, p, true, false);
          if (Error e2 = it->Seek(start)) return e2;
          for (; it->Valid(); it->Next()) {
            if (bytes >= kMoveBytes) {
              more = true;
              break;
            }
            auto v = it->Value();
            if (!v) return v.error();
            moves.emplace_back(std::string(it->Key()), std::string(*v));
            bytes += moves.back().first.size() + moves.back().second.size();
          }
          if (Error e2 = it->Err()) return e2;
          it->Close();
          empty = moves.empty();
          for (const auto& [k, v] : moves) {
            auto raw = util::base58::Decode(std::string_view(k).substr(p.size()));
            if (!raw) return errors::Wrapf(raw.error(), "decode block key {:?}", k);
            if (Error e2 = tx.Set(ctx, p + *raw, v)) return e2;
            if (Error e2 = tx.Delete(ctx, k)) return e2;
          }
          if (!moves.empty()) start = After(moves.back().first);
          return nullptr;
        })) {
      return e;
    }
    if (empty || !more) return nullptr;
  }
}

// ---- the older quad-store graph ----

// A small reader of the record encoding: varints and length-delimited fields.
struct WireField {
  uint32_t number = 0;
  int type = 0;
  uint64_t varint = 0;
  std::string_view bytes;
};

bool ReadVarint(std::string_view& b, uint64_t* out) {
  uint64_t v = 0;
  for (int shift = 0; shift < 64; shift += 7) {
    if (b.empty()) return false;
    auto c = static_cast<uint8_t>(b.front());
    b.remove_prefix(1);
    v |= static_cast<uint64_t>(c & 0x7f) << shift;
    if (!(c & 0x80)) {
      *out = v;
      return true;
    }
  }
  return false;
}

Error ReadFields(std::string_view b, const std::function<void(const WireField&)>& fn) {
  static const Error bad = errors::New("malformed record");
  while (!b.empty()) {
    uint64_t tag = 0;
    if (!ReadVarint(b, &tag)) return bad;
    WireField f;
    f.number = static_cast<uint32_t>(tag >> 3);
    f.type = static_cast<int>(tag & 7);
    switch (f.type) {
      case 0:
        if (!ReadVarint(b, &f.varint)) return bad;
        break;
      case 1:
        if (b.size() < 8) return bad;
        b.remove_prefix(8);
        break;
      case 2: {
        uint64_t n = 0;
        if (!ReadVarint(b, &n) || n > b.size()) return bad;
        f.bytes = b.substr(0, n);
        b.remove_prefix(n);
        break;
      }
      case 5:
        if (b.size() < 4) return bad;
        b.remove_prefix(4);
        break;
      default:
        return bad;
    }
    fn(f);
  }
  return nullptr;
}

struct QuadRecord {
  uint64_t subject = 0, predicate = 0, object = 0;
  std::string_view value;
  bool deleted = false;
};

Result<QuadRecord> DecodeQuad(std::string_view b) {
  QuadRecord r;
  Error err = ReadFields(b, [&](const WireField& f) {
    switch (f.number) {
      case 2: r.subject = f.varint; break;
      case 3: r.predicate = f.varint; break;
      case 4: r.object = f.varint; break;
      case 8: r.value = f.bytes; break;
      case 9: r.deleted = f.varint != 0; break;
      default: break;
    }
  });
  if (err) return errors::Fail(err);
  return r;
}

constexpr std::string_view kQuadValueKinds[] = {
    "",      "raw bytes", "string", "IRI",   "blank node", "typed string",
    "language string", "integer", "float", "boolean", "time"};

struct CayleyEdge {
  std::string key;
  uint64_t subject, predicate, object;
};

Result<std::string> CayleyNodeName(const Context& ctx, Tx& tx, uint64_t id,
                                   std::map<uint64_t, std::string>& cache) {
  if (auto it = cache.find(id); it != cache.end()) return it->second;
  auto v = tx.Get(ctx, std::string(kCayleyRecords) + std::to_string(id));
  if (!v) return errors::Fail(v.error());
  if (!*v) return errors::Fail(errors::Errorf("reference graph node {} is missing", id));
  auto rec = DecodeQuad(**v);
  if (!rec) return errors::Fail(errors::Wrapf(rec.error(), "decode reference graph node {}", id));
  uint32_t kind = 0;
  std::string_view text;
  Error err = ReadFields(rec->value, [&](const WireField& f) {
    kind = f.number;
    text = f.bytes;
  });
  if (err) return errors::Fail(errors::Wrapf(err, "decode reference graph node {}", id));
  if (kind != 3) {
    std::string_view what = kind < std::size(kQuadValueKinds) && kind > 0
                                ? kQuadValueKinds[kind]
                                : std::string_view("an unknown value");
    return errors::Fail(errors::Errorf("reference graph node {} is {}, not an IRI", id, what));
  }
  std::string name = gc::LegacyBlockIRI(text);
  cache[id] = name;
  return name;
}

Error MigrateCayleyRefGraph(const Context& ctx, KVStore& store, const store::kvkey::KVKey&) {
  std::string start(kCayleyRecords);
  while (!start.empty()) {
    std::string next;
    if (Error e = Batch(ctx, store, [&](Tx& tx) -> Error {
          std::vector<CayleyEdge> links;
          auto it = tx.Iterate(ctx, kCayleyRecords, true, false);
          if (Error e2 = it->Seek(start)) return e2;
          for (; it->Valid(); it->Next()) {
            if (links.size() == kBatchKeys) {
              next = std::string(it->Key());
              break;
            }
            auto v = it->Value();
            if (!v) return v.error();
            auto rec = DecodeQuad(*v);
            if (!rec) {
              return errors::Wrapf(rec.error(), "decode reference graph record {:?}", it->Key());
            }
            if (rec->deleted || !rec->value.empty()) continue;
            links.push_back({std::string(it->Key()), rec->subject, rec->predicate, rec->object});
          }
          if (Error e2 = it->Err()) return e2;
          it->Close();
          if (links.empty()) return nullptr;
          std::map<uint64_t, std::string> names;
          std::vector<gc::RefEdge> edges;
          for (const auto& l : links) {
            auto pred = CayleyNodeName(ctx, tx, l.predicate, names);
            if (!pred) return pred.error();
            auto subj = CayleyNodeName(ctx, tx, l.subject, names);
            if (!subj) return subj.error();
            auto obj = CayleyNodeName(ctx, tx, l.object, names);
            if (!obj) return obj.error();
            if (*pred == "gc/ref") edges.push_back({*subj, *obj, false});
          }
          if (!edges.empty()) {
            if (Error e2 = GraphIn(tx)->ApplyRefBatch(ctx, edges, {})) return e2;
          }
          for (const auto& l : links) {
            if (Error e2 = tx.Delete(ctx, l.key)) return e2;
          }
          return nullptr;
        })) {
      return e;
    }
    start = std::move(next);
  }
  return DeletePrefix(ctx, store, kCayleyPrefix);
}

Error MigrateLegacyRefGraph(const Context& ctx, KVStore& store, std::string_view from,
                            std::string_view to) {
  std::string start(from);
  for (;;) {
    bool more = false, empty = false;
    if (Error e = Batch(ctx, store, [&](Tx& tx) -> Error {
          auto keys = ReadKeys(ctx, tx, from, start, &more);
          if (!keys) return keys.error();
          empty = keys->empty();
          for (const auto& k : *keys) {
            auto converted = gc::LegacyRecordKey(std::string_view(k).substr(from.size()));
            if (!converted) return converted.error();
            if (Error e2 = tx.Set(ctx, std::string(to) + *converted, "")) return e2;
            if (Error e2 = tx.Delete(ctx, k)) return e2;
          }
          if (!keys->empty()) start = After(keys->back());
          return nullptr;
        })) {
      return e;
    }
    if (empty || !more) return nullptr;
  }
}

Error MigrateChildLists(const Context& ctx, KVStore& store, std::string_view prefix) {
  std::string start(prefix);
  for (;;) {
    bool more = false, empty = false;
    if (Error e = Batch(ctx, store, [&](Tx& tx) -> Error {
          auto keys = ReadKeys(ctx, tx, prefix, start, &more);
          if (!keys) return keys.error();
          empty = keys->empty();
          std::vector<gc::RefEdge> edges;
          for (const auto& k : *keys) {
            auto rec = gc::ConvertFormat3Record(std::string_view(k).substr(prefix.size()));
            if (!rec) return rec.error();
            if (rec->has_edge) edges.push_back(rec->edge);
            if (!rec->keep) {
              if (Error e2 = tx.Delete(ctx, k)) return e2;
            }
          }
          if (!edges.empty()) {
            if (Error e2 = GraphIn(tx)->ApplyRefBatch(ctx, edges, {})) return e2;
          }
          if (!keys->empty()) start = After(keys->back());
          return nullptr;
        })) {
      return e;
    }
    if (empty || !more) return nullptr;
  }
}

Error Migrate(const Context& ctx, KVStore& store, const store::kvkey::KVKey& key, uint64_t v) {
  switch (v) {
    case 0:
      if (Error e = MigrateBase58BlockKeys(ctx, store, key)) return e;
      return MigrateCayleyRefGraph(ctx, store, key);
    case 1:
      return MigrateCayleyRefGraph(ctx, store, key);
    case 2:
      if (Error e = MigrateLegacyRefGraph(ctx, store, kLegacyGraphPrefix, kGraphPrefix)) return e;
      return MigrateChildLists(ctx, store, kGraphPrefix);
    case 3:
      return MigrateChildLists(ctx, store, kGraphPrefix);
    default:
      return nullptr;
  }
}

}  // namespace

Result<uint64_t> ReadFormatVersion(const Context& ctx0, KVStore& store,
                                   const store::kvkey::KVKey& key) {
  const Context ctx = block::readclass::WithReadClass(ctx0, block::readclass::kReadClassBackground);
  auto tx = store.NewTransaction(ctx, false);
  if (!tx) return errors::Fail(tx.error());
  auto v = (*tx)->Get(ctx, key.GetFormatVersionKey());
  (*tx)->Discard();
  if (!v) return errors::Fail(v.error());
  if (!*v) return 0;
  const std::string& s = **v;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size()) {
    return errors::Fail(errors::Errorf("parse store format version {:?}: invalid syntax", s));
  }
  return n;
}

bool NeedsMigration(uint64_t version, bool upgrade_shared_counts) {
  return version < 5 || (version < kFormatVersion && upgrade_shared_counts);
}

Result<uint64_t> UpgradeFormat(const Context& ctx0, KVStore& store, const store::kvkey::KVKey& key,
                               bool upgrade_shared_counts) {
  const Context ctx = block::readclass::WithReadClass(ctx0, block::readclass::kReadClassBackground);
  auto v = ReadFormatVersion(ctx, store, key);
  if (!v) return v;
  if (*v == kFormatVersion) return *v;
  if (*v > kFormatVersion) {
    return errors::Fail(volume::Permanent(errors::Errorf(
        "store format version {} is newer than supported version {}", *v, kFormatVersion)));
  }
  if (*v < 5) {
    if (Error e = Migrate(ctx, store, key, *v)) {
      return errors::Fail(
          errors::Wrapf(e, "migrate store format version {} to {}", *v, uint64_t{5}));
    }
  }
  auto tx = store.NewTransaction(ctx, true);
  if (!tx) return errors::Fail(tx.error());
  auto& t = **tx;
  auto fail = [&](Error e) -> Result<uint64_t> {
    t.Discard();
    return errors::Fail(std::move(e));
  };
  auto graph = GraphIn(t);
  uint64_t target = kFormatVersion;
  if (!upgrade_shared_counts) {
    auto tracks = graph->TracksBlocks(ctx);
    if (!tracks) return fail(tracks.error());
    target = *tracks ? 5 : kFormatVersion;
  }
  if (target == kFormatVersion) {
    if (auto s = graph->BeginSharing(ctx); !s) return fail(s.error());
  }
  if (*v == target) {
    t.Discard();
    return *v;
  }
  if (auto c = graph->ClaimYoungReady(ctx); !c) return fail(c.error());
  if (Error e = t.Set(ctx, key.GetFormatVersionKey(), std::to_string(target))) return fail(e);
  Error err = t.Commit(ctx);
  t.Discard();
  if (err) return errors::Fail(err);
  return target;
}

}  // namespace db::volume::common::kvtx
