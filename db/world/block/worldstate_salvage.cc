// Maintenance of a world state whose blocks went missing: listing the missing pages of the graph
// tree, copying their key ranges back from older roots, and dumping what both trees still hold.
#include <cxxabi.h>

#include <typeinfo>

#include <fmt/format.h>

#include "db/block/blockref.h"
#include "db/bucket/objectref.h"
#include "db/world/block/worldstate.h"
#include "util/base58/base58.h"

namespace db::world::block {

namespace errors = base::errors;
namespace okra = kvtx::block::okra;

namespace {

constexpr std::string_view kSalvageObjectPrefix = "o/";

std::string SalvageTypeName(const void* obj, const std::type_info& t) {
  if (!obj) return "nil";
  int status = 0;
  char* d = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : t.name();
  std::free(d);
  return out;
}

Result<okra::Tx*> SalvageOkra(kvtx::BlockTx* tx, std::string_view what) {
  auto* o = dynamic_cast<okra::Tx*>(tx);
  if (!o) {
    return errors::Fail(errors::New(std::string(what) + " tree is " +
                                    SalvageTypeName(tx, tx ? typeid(*tx) : typeid(void)) +
                                    ", not an okra tree"));
  }
  return o;
}

std::string SalvageRefText(const std::optional<bk::BlockRef>& ref) {
  return ref ? bk::MarshalString(&*ref) : std::string();
}

bool SalvageSameRef(const std::optional<bk::BlockRef>& a, const std::optional<bk::BlockRef>& b) {
  if (!a || !b) return !a && !b;
  return a->EqualVT(*b);
}

// A graph tree opened read-only at a world root in the state's store.
struct OpenedGraphTree {
  std::unique_ptr<kvtx::BlockTx> tx;
  okra::Tx* okra = nullptr;
  std::shared_ptr<WorldBlock> world;
  ~OpenedGraphTree() {
    if (tx) tx->Discard();
  }
};

Result<std::unique_ptr<OpenedGraphTree>> OpenGraphTreeAt(const Context& ctx, bk::StorePtr store,
                                                         const bk::BlockRef& root) {
  auto [btx, cur] = bk::NewTransaction(store, nullptr, std::make_shared<bk::BlockRef>(root), nullptr);
  auto obj = cur.Unmarshal(ctx, NewWorldBlock());
  if (!obj) return errors::Fail(errors::Wrap(obj.error(), "load World root"));
  auto w = std::dynamic_pointer_cast<WorldBlock>(*obj);
  if (!w) return errors::Fail(errors::Wrap(bk::ErrUnexpectedType, "load World root"));
  auto tree = kvtx::block::BuildKvTransaction(ctx, cur.FollowSubBlock(2), false);
  if (!tree) return errors::Fail(errors::Wrap(tree.error(), "open graph tree"));
  auto out = std::make_unique<OpenedGraphTree>();
  out->tx = std::move(*tree);
  out->world = w;
  auto o = SalvageOkra(out->tx.get(), "graph");
  if (!o) return errors::Fail(o.error());
  out->okra = *o;
  return out;
}

// The readable entries of [low, high) at root; a missing page fails the read.
Result<std::vector<okra::BuildEntry>> ReadGraphRange(const Context& ctx, okra::Tx& target,
                                                     bk::StorePtr store, const bk::BlockRef& root,
                                                     std::string_view low, std::string_view high,
                                                     bool copy) {
  auto opened = OpenGraphTreeAt(ctx, store, root);
  if (!opened) return errors::Fail(opened.error());
  std::vector<okra::BuildEntry> entries;
  Error missing;
  Error err = (*opened)->okra->Salvage(
      ctx, low, high,
      [&](const okra::BuildEntry& e) {
        entries.push_back(e);
        return true;
      },
      [&](const okra::SalvageHole& h) {
        missing = errors::New("page " + SalvageRefText(h.Ref) + " missing in range");
        return false;
      });
  if (missing) return errors::Fail(missing);
  if (err && !errors::Is(err, okra::ErrSalvageStopped)) return errors::Fail(err);
  if (!copy) return entries;
  return target.CopyEntries(ctx, *(*opened)->okra, std::move(entries));
}

}  // namespace

Result<WorldState::GraphRepair> WorldState::GraphTreeHolesAt(const Context& ctx,
                                                             const bk::BlockRef& root) {
  auto opened = OpenGraphTreeAt(ctx, store_, root);
  if (!opened) return errors::Fail(opened.error());
  auto listed = (*opened)->okra->SalvageHoles(ctx, "", "");
  if (!listed) return errors::Fail(errors::Wrap(listed.error(), "walk graph tree"));
  GraphRepair r;
  r.keys = listed->first;
  r.holes = std::move(listed->second);
  r.fills.resize(r.holes.size());
  if ((*opened)->world->last_change) r.seqno = (*opened)->world->last_change->rec.seqno;
  return r;
}

std::pair<WorldState::GraphRepair, Error> WorldState::RepairGraphTree(
    const Context& ctx, const std::vector<bk::BlockRef>& roots, bool apply, bool accept_unfilled) {
  GraphRepair r;
  if (graph_ops_) {
    if (Error e = graph_ops_->Flush(ctx)) return {r, errors::Wrap(e, "graph write flush")};
  }
  auto tree = SalvageOkra(graph_tree_.get(), "graph");
  if (!tree) return {r, tree.error()};
  auto listed = (*tree)->SalvageHoles(ctx, "", "");
  if (!listed) return {r, errors::Wrap(listed.error(), "walk graph tree")};
  r.keys = listed->first;
  r.holes = std::move(listed->second);
  r.fills.resize(r.holes.size());
  for (size_t i = 0; i < r.holes.size(); ++i) {
    for (const auto& root : roots) {
      auto got = ReadGraphRange(ctx, **tree, store_, root, r.holes[i].Low, r.holes[i].High, apply);
      if (!got) {
        r.fills[i].tried.push_back(bk::MarshalString(&root) + ": " + got.error().Message());
        continue;
      }
      r.fills[i].root = root;
      r.fills[i].keys = int(got->size());
      r.fills[i].entries = std::move(*got);
      break;
    }
  }
  if (!apply) return {std::move(r), nullptr};
  if (Error e = CheckWrite()) return {std::move(r), e};
  for (size_t i = 0; i < r.holes.size(); ++i) {
    if (!r.fills[i].root && !accept_unfilled) {
      return {std::move(r), errors::New("no root holds the range of missing page " +
                                        SalvageRefText(r.holes[i].Ref))};
    }
  }
  // The tree is walked again while it is replaced; each missing page met must be the next one of
  // the plan.
  okra::Tx& t = **tree;
  Error err = t.ReplaceAllEntries(
      ctx, [&](const std::function<bool(std::pair<const okra::BuildEntry*, Error>)>& yield) {
        size_t next_hole = 0;
        bool stopped = false;
        Error fail;
        Error walk = t.Salvage(
            ctx, "", "",
            [&](const okra::BuildEntry& e) {
              if (!yield({&e, nullptr})) stopped = true;
              return !stopped;
            },
            [&](const okra::SalvageHole& h) {
              if (next_hole >= r.holes.size() || !SalvageSameRef(r.holes[next_hole].Ref, h.Ref)) {
                fail = errors::New("graph tree changed during repair at missing page " +
                                   SalvageRefText(h.Ref));
                return false;
              }
              for (const auto& e : r.fills[next_hole].entries) {
                if (!yield({&e, nullptr})) {
                  stopped = true;
                  return false;
                }
              }
              ++next_hole;
              return true;
            });
        if (stopped) return;
        if (!fail && walk && !errors::Is(walk, okra::ErrSalvageStopped)) fail = walk;
        if (fail) yield({nullptr, fail});
      });
  if (err) return {std::move(r), errors::Wrap(err, "replace graph tree")};
  r.applied = true;
  return {std::move(r), nullptr};
}

Error WorldState::DumpGraphTree(
    const Context& ctx, const std::function<Error(std::string_view, std::string_view)>& fn,
    const HoleFn& hole) {
  auto tree = SalvageOkra(graph_tree_.get(), "graph");
  if (!tree) return tree.error();
  std::vector<std::string> later;
  Error cb_err;
  Error walk = (*tree)->Salvage(
      ctx, "", "",
      [&](const okra::BuildEntry& e) {
        if (e.ValueBlob && e.ValueBlob->blob_type == bk::blob::BlobType_RAW) {
          cb_err = fn(e.Key, e.ValueBlob->raw_data);
        } else if (e.ValueBlob ||
                   (e.ValueRef && e.ValueRef->hash && !e.ValueRef->hash->hash.empty() &&
                    e.ValueRef->hash->hash_type != 0)) {
          later.push_back(e.Key);
        } else {
          cb_err = fn(e.Key, "");
        }
        return !cb_err;
      },
      [&](const okra::SalvageHole& h) {
        if (hole) cb_err = hole(h);
        return !cb_err;
      });
  if (cb_err) return cb_err;
  if (walk && !errors::Is(walk, okra::ErrSalvageStopped)) return walk;
  for (const auto& k : later) {
    auto v = (*tree)->Get(ctx, k);
    if (!v) {
      if (ctx.Err()) return errors::Wrap(v.error(), "read value of key \"" + k + "\"");
      okra::SalvageHole h;
      h.Low = k;
      h.High = k + std::string(1, '\0');
      h.Keys = 1;
      h.Err = v.error();
      if (hole) {
        if (Error e = hole(h)) return e;
      }
      continue;
    }
    if (!*v) return errors::New("key \"" + k + "\" not found while reading its value");
    if (Error e = fn(k, **v)) return e;
  }
  return nullptr;
}

Error WorldState::DumpObjectTree(
    const Context& ctx, std::chrono::nanoseconds limit,
    const std::function<Error(std::string_view, const ObjectRef*, uint64_t)>& fn,
    const std::function<Error(std::string_view, const Error&)>& record_err, const HoleFn& hole) {
  std::vector<std::string> keys;
  if (Error e = SalvageObjectRange(
          ctx, "", "",
          [&](std::string_view k) {
            keys.emplace_back(k);
            return Error();
          },
          hole)) {
    return e;
  }
  for (const auto& k : keys) {
    if (ctx.Err()) return base::context::Canceled();
    auto [lctx, cancel] =
        base::context::WithDeadline(ctx, base::context::Clock::now() + limit);
    auto rec = ReadRecord(lctx, k);
    cancel();
    if (!rec || !*rec) {
      if (Error e = record_err(k, rec ? errors::New("record not found") : rec.error())) return e;
      continue;
    }
    auto ext = ExternalRef((*rec)->rec->rec.root_ref.get());
    if (Error e = fn(k, ext.get(), (*rec)->rec->rec.rev)) return e;
  }
  return nullptr;
}

Error WorldState::SalvageObjectRange(const Context& ctx, std::string_view first,
                                     std::string_view end,
                                     const std::function<Error(std::string_view)>& fn,
                                     const HoleFn& hole) {
  auto tree = SalvageOkra(obj_tree_.get(), "object");
  if (!tree) return tree.error();
  const std::string low = first.empty() ? std::string() : std::string(kSalvageObjectPrefix) + std::string(first);
  const std::string high = end.empty() ? std::string("o0") : std::string(kSalvageObjectPrefix) + std::string(end);
  Error cb_err;
  Error walk = (*tree)->Salvage(
      ctx, low, high,
      [&](const okra::BuildEntry& e) {
        if (e.Key.starts_with(kSalvageObjectPrefix)) {
          cb_err = fn(std::string_view(e.Key).substr(kSalvageObjectPrefix.size()));
        }
        return !cb_err;
      },
      [&](const okra::SalvageHole& h) {
        if (hole) cb_err = hole(h);
        return !cb_err;
      });
  if (cb_err) return cb_err;
  if (walk && !errors::Is(walk, okra::ErrSalvageStopped)) return walk;
  return nullptr;
}

Result<std::optional<std::string>> WorldState::GetGraphKey(const Context& ctx,
                                                           std::string_view key) {
  auto tree = SalvageOkra(graph_tree_.get(), "graph");
  if (!tree) return errors::Fail(tree.error());
  return (*tree)->Get(ctx, key);
}

Result<bool> WorldState::ObjectRecordReadable(const Context& ctx, std::string_view key) {
  auto rec = ReadRecord(ctx, key);
  if (!rec) return errors::Fail(rec.error());
  return rec->has_value();
}

}  // namespace db::world::block

// ---- audit and reindex of the graph tree's log and index postings ----

namespace db::world::block {

namespace {

namespace qs = quadstore;

// Tree keys and texts in error messages: quoted, with quotes, backslashes and bytes that do not
// print escaped.
std::string AuditQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(c);
    } else if (u < 0x20 || u >= 0x7f) {
      out += fmt::format("\\x{:02x}", u);
    } else {
      out.push_back(c);
    }
  }
  out.push_back('"');
  return out;
}

// The first segment of a tree key, or dflt for an empty key.
std::string AuditFlatBucket(std::string_view key, std::string_view dflt) {
  if (key.empty()) return std::string(dflt);
  auto parts = qs::DecodeFlatKey(key);
  if (!parts || parts->empty()) return std::string();
  return (*parts)[0];
}

// Whether [low, high) meets the keys of bucket b, that is [b + "/", b + "0").
bool AuditRangeOverlapsBucket(std::string_view low, std::string_view high, std::string_view b) {
  const std::string first = std::string(b) + "/", end = std::string(b) + "0";
  if (!low.empty() && !(low < std::string_view(end))) return false;
  return high.empty() || high > std::string_view(first);
}

// The index bucket that holds the whole range, or empty.
std::string AuditPostingBucketOf(const std::vector<qs::QuadIndex>& layout, std::string_view low,
                                 std::string_view high) {
  if (low.empty() || high.empty()) return std::string();
  for (const auto& idx : layout) {
    const std::string b = qs::IndexBucketName(idx);
    if (low >= std::string_view(b + "/") && high <= std::string_view(b + "0")) return b;
  }
  return std::string();
}

// Ids met by the audit: dense tables up to a bound, a map beyond it, so that a damaged or hostile
// tree naming huge ids costs memory in proportion to what it holds.
constexpr uint64_t kAuditDenseIDs = uint64_t{1} << 24;

class AuditBits {
 public:
  void Set(uint64_t id) {
    if (id >= kAuditDenseIDs) {
      sparse_.insert(id);
      return;
    }
    const size_t w = id / 64;
    if (w >= words_.size()) {
      size_t n = std::max<size_t>(words_.size() + 1024, words_.size() * 2);
      words_.resize(std::max(n, w + 1));
    }
    words_[w] |= uint64_t{1} << (id % 64);
  }
  bool Has(uint64_t id) const {
    if (id >= kAuditDenseIDs) return sparse_.count(id) > 0;
    const size_t w = id / 64;
    return w < words_.size() && (words_[w] >> (id % 64) & 1);
  }

 private:
  std::vector<uint64_t> words_;
  std::set<uint64_t> sparse_;
};

class AuditCounts {
 public:
  void Add(uint64_t id) {
    uint32_t* c;
    if (id >= kAuditDenseIDs) {
      c = &sparse_[id];
    } else {
      if (id >= dense_.size()) {
        size_t n = std::max<size_t>(dense_.size() + 65536, dense_.size() * 2);
        dense_.resize(std::max<size_t>(n, id + 1));
      }
      c = &dense_[id];
    }
    if (*c != UINT32_MAX) ++*c;
  }
  // The count of id, or none when the id is outside the table.
  std::optional<uint32_t> Get(uint64_t id) const {
    if (id >= kAuditDenseIDs) {
      auto it = sparse_.find(id);
      if (it == sparse_.end()) return std::nullopt;
      return it->second;
    }
    if (id >= dense_.size()) return std::nullopt;
    return dense_[id];
  }
  template <typename Fn>
  void ForEachNonZero(Fn&& fn) const {
    for (size_t i = 0; i < dense_.size(); ++i) {
      if (dense_[i] != 0) fn(uint64_t{i}, dense_[i]);
    }
    for (const auto& [id, n] : sparse_) {
      if (n != 0) fn(id, n);
    }
  }

 private:
  std::vector<uint32_t> dense_;
  std::map<uint64_t, uint32_t> sparse_;
};

using Audit = WorldState::GraphLogAudit;

// One audit run over a graph tree.
struct GraphAuditRun {
  okra::Tx& tree;
  std::map<std::string, std::vector<QuadDir>> indexes;  // bucket name to directions
  Audit report;
  AuditBits logged, node_records;
  AuditCounts refs;
  std::map<uint64_t, WorldState::GraphMissingQuad> missing_quads;
  std::map<uint64_t, WorldState::GraphMissingNode> missing_nodes;
  bool node_table_built = false;
  std::vector<okra::SalvageHole> log_holes;

  void Raise(uint64_t id) { report.max_id = std::max(report.max_id, id); }

  Error WalkGraph(const Context& ctx) {
    Error stop;
    Error walk = tree.Salvage(
        ctx, "", "",
        [&](const okra::BuildEntry& e) {
          ++report.keys;
          stop = Entry(ctx, e);
          return !stop;
        },
        [&](const okra::SalvageHole& h) {
          Hole(h);
          return true;
        });
    if (stop) return errors::Wrap(stop, "walk graph tree");
    if (walk && !errors::Is(walk, okra::ErrSalvageStopped)) {
      return errors::Wrap(walk, "walk graph tree");
    }
    return nullptr;
  }

  void Hole(const okra::SalvageHole& h) {
    report.holes.push_back(h);
    auto& pair = report.hole_buckets[AuditFlatBucket(h.Low, "start") + ".." +
                                     AuditFlatBucket(h.High, "end")];
    pair.first += 1;
    pair.second += h.Keys;
    if (AuditRangeOverlapsBucket(h.Low, h.High, "l")) {
      log_holes.push_back(h);
      report.log_hole_keys += h.Keys;
    }
  }

  Error Entry(const Context& ctx, const okra::BuildEntry& e) {
    auto parts = qs::DecodeFlatKey(e.Key);
    // A key that does not decode holds nothing this audit reads.
    if (!parts || parts->size() < 2) return nullptr;
    const std::string& bucket = (*parts)[0];
    const std::string& seg = (*parts)[1];
    if (bucket == "l") return LogRecord(ctx, e);
    if (bucket == "m") return Meta(ctx, e, seg);
    if (bucket == "v") return ValueIndex(ctx, e, seg);
    if (auto it = indexes.find(bucket); it != indexes.end()) return Posting(ctx, e, it->second, seg);
    return nullptr;
  }

  Result<std::string> Value(const Context& ctx, const okra::BuildEntry& e) {
    if (e.ValueBlob && e.ValueBlob->blob_type == bk::blob::BlobType_RAW) {
      ++report.inline_values;
      return e.ValueBlob->raw_data;
    }
    ++report.fetched_values;
    auto v = tree.Get(ctx, e.Key);
    if (!v) return errors::Fail(errors::Wrap(v.error(), "read value of " + AuditQuote(e.Key)));
    if (!*v) return errors::Fail(errors::New("value of " + AuditQuote(e.Key) + " not found"));
    return std::move(**v);
  }

  Error LogRecord(const Context& ctx, const okra::BuildEntry& e) {
    auto v = Value(ctx, e);
    if (!v) return v.error();
    auto rec = qs::DecodeLogRecord("", *v);
    if (!rec) return errors::Wrap(rec.error(), "decode log record " + AuditQuote(e.Key));
    logged.Set(rec->id);
    Raise(rec->id);
    if (rec->deleted) ++report.deleted_records;
    if (!rec->is_quad) {
      node_records.Set(rec->id);
      ++report.nodes;
      return nullptr;
    }
    ++report.quads;
    if (rec->terms[3] != 0) ++report.labeled_quads;
    for (uint64_t id : rec->terms) {
      if (id == 0) continue;
      Raise(id);
      refs.Add(id);
    }
    return nullptr;
  }

  Error Meta(const Context& ctx, const okra::BuildEntry& e, const std::string& name) {
    if (name != "size" && name != "horizon") return nullptr;
    auto v = Value(ctx, e);
    if (!v) return v.error();
    if (v->size() != 8) return nullptr;
    uint64_t n = 0;
    for (int i = 7; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>((*v)[i]);
    (name == "size" ? report.size : report.horizon) = static_cast<int64_t>(n);
    return nullptr;
  }

  Error Posting(const Context& ctx, const okra::BuildEntry& e, const std::vector<QuadDir>& dirs,
                const std::string& seg) {
    auto ids = qs::DecodePostingKey(seg, dirs.size());
    if (!ids) return errors::Wrap(ids.error(), "decode posting key " + AuditQuote(seg));
    auto v = Value(ctx, e);
    if (!v) return v.error();
    auto quads = qs::DecodeUvarints(*v);
    if (!quads) return errors::Wrap(quads.error(), "decode posting " + AuditQuote(seg));
    for (uint64_t q : *quads) {
      if (logged.Has(q)) {
        if (node_records.Has(q)) ++report.posting_nodes;
        continue;
      }
      auto [it, fresh] = missing_quads.try_emplace(q);
      auto& m = it->second;
      if (fresh) {
        m.id = q;
        Raise(q);
      }
      for (size_t i = 0; i < dirs.size(); ++i) {
        const int d = static_cast<int>(dirs[i]);
        // Only the four quad directions have a place in a quad.
        if (d < 1 || d > 4 || m.known[d - 1]) continue;
        m.dirs[d - 1] = (*ids)[i];
        m.known[d - 1] = true;
        if ((*ids)[i] != 0) {
          Raise((*ids)[i]);
          refs.Add((*ids)[i]);
        }
      }
    }
    return nullptr;
  }

  void BuildNodeTable() {
    if (node_table_built) return;
    node_table_built = true;
    refs.ForEachNonZero([&](uint64_t id, uint32_t n) {
      if (logged.Has(id)) return;
      auto& m = missing_nodes[id];
      m.id = id;
      m.refs = -1;
      m.known_refs = static_cast<int>(n);
    });
  }

  Error ValueIndex(const Context& ctx, const okra::BuildEntry& e, const std::string& seg) {
    BuildNodeTable();
    auto v = Value(ctx, e);
    if (!v) return v.error();
    auto c = qs::FirstUvarint(*v);
    if (!c) return errors::New("decode value index " + AuditQuote(seg));
    if (logged.Has(*c)) return nullptr;
    auto hash = util::base58::Decode(seg);
    if (!hash) return errors::Wrap(hash.error(), "decode value hash " + AuditQuote(seg));
    auto [it, fresh] = missing_nodes.try_emplace(*c);
    if (fresh) {
      it->second.id = *c;
      it->second.refs = -1;
      Raise(*c);
    }
    it->second.hash = std::move(*hash);
    return nullptr;
  }

  void ResolveNodes(const Context& ctx) {
    BuildNodeTable();
    for (auto& [id, m] : missing_nodes) {
      if (m.hash.empty()) continue;
      const std::string parts[] = {"n", util::base58::Encode(m.hash)};
      auto v = tree.Get(ctx, kvtx::quadgraph::EncodeKey(parts));
      if (!v || !*v) continue;
      if (auto n = qs::FirstUvarint(**v)) m.refs = static_cast<int64_t>(*n);
    }
  }

  Error MatchObjectKeys(const Context& ctx, kvtx::BlockTx* objects) {
    std::map<std::string, WorldState::GraphMissingNode*> by_hash;
    for (auto& [id, m] : missing_nodes) {
      if (!m.hash.empty()) by_hash[m.hash] = &m;
    }
    if (by_hash.empty()) return nullptr;
    auto match = [&](std::string_view key) {
      ++report.object_keys;
      for (OptValue v : {OptValue(GraphValue::IRI(std::string(key))),
                         OptValue(GraphValue::String(std::string(key)))}) {
        auto it = by_hash.find(qs::ValueHash(v));
        if (it != by_hash.end() && !it->second->value) it->second->value = v;
      }
    };
    if (auto* o = dynamic_cast<okra::Tx*>(objects)) {
      Error walk = o->Salvage(
          ctx, "o/", "o0",
          [&](const okra::BuildEntry& e) {
            if (std::string_view(e.Key).starts_with("o/")) match(std::string_view(e.Key).substr(2));
            return true;
          },
          [&](const okra::SalvageHole&) {
            ++report.object_holes;
            return true;
          });
      if (walk && !errors::Is(walk, okra::ErrSalvageStopped)) {
        return errors::Wrap(walk, "walk object tree");
      }
      return nullptr;
    }
    if (!objects) return nullptr;
    Error e = objects->ScanPrefixKeys(ctx, "o/", [&](std::string_view k) {
      match(k.substr(2));
      return Error();
    });
    if (e) return errors::Wrap(e, "iterate object tree");
    return nullptr;
  }

  bool InLogHole(uint64_t id) const {
    const std::string k = qs::GraphLogKey(id);
    for (const auto& h : log_holes) {
      if (!h.Low.empty() && k < h.Low) continue;
      if (!h.High.empty() && !(k < h.High)) continue;
      return true;
    }
    return false;
  }

  void Finish() {
    for (auto& [id, m] : missing_quads) {
      m.in_log_hole = InLogHole(id);
      report.missing_quads.push_back(m);
    }
    for (auto& [id, m] : missing_nodes) {
      m.in_log_hole = InLogHole(id);
      if (auto n = refs.Get(id)) m.known_refs = static_cast<int>(*n);
      report.missing_nodes.push_back(m);
    }
  }

  Error ReadNodeValues(const Context& ctx) {
    for (const auto& m : report.missing_quads) {
      for (int d = 0; d < 4; ++d) {
        const uint64_t id = m.dirs[d];
        if (!m.known[d] || !node_records.Has(id) || report.node_values.count(id)) continue;
        auto v = tree.Get(ctx, qs::GraphLogKey(id));
        if (!v || !*v) continue;
        auto rec = qs::DecodeLogRecord("", **v);
        if (!rec || rec->is_quad) continue;
        OptValue val = ParseGraphValue(rec->value);
        if (val) report.node_values.emplace(id, std::move(*val));
      }
    }
    return ctx.Err();
  }
};

// The quad store's index table: bucket name to directions.
std::map<std::string, std::vector<QuadDir>> AuditIndexTable(
    const std::vector<qs::QuadIndex>& layout) {
  std::map<std::string, std::vector<QuadDir>> out;
  for (const auto& idx : layout) out.emplace(qs::IndexBucketName(idx), idx.dirs);
  return out;
}

// The common start of the audit and the reindex: the deferred graph writes flushed, then the
// graph tree, which must be a Merkle search tree under the key-value quad store.
Result<okra::Tx*> AuditGraphTreeOf(const Context& ctx, kvtx::deferred::Ops* ops,
                                   kvtx::BlockTx* tree, const qs::QuadStore* store) {
  if (ops) {
    if (Error e = ops->Flush(ctx)) return errors::Fail(errors::Wrap(e, "graph write flush"));
  }
  auto o = SalvageOkra(tree, "graph");
  if (!o) return errors::Fail(o.error());
  if (!store) return errors::Fail(errors::New("graph store is nil, not a kv quad store"));
  return *o;
}

}  // namespace

std::pair<WorldState::GraphLogAudit, Error> WorldState::AuditGraphLog(const Context& ctx) {
  GraphLogAudit empty;
  auto tree = AuditGraphTreeOf(ctx, graph_ops_.get(), graph_tree_.get(), graph_.store.get());
  if (!tree) return {empty, tree.error()};
  GraphAuditRun run{**tree, AuditIndexTable(graph_.store->Layout())};
  Error err = run.WalkGraph(ctx);
  if (!err) {
    run.ResolveNodes(ctx);
    err = run.MatchObjectKeys(ctx, obj_tree_.get());
  }
  if (!err) {
    run.Finish();
    err = run.ReadNodeValues(ctx);
  }
  return {std::move(run.report), err};
}

std::pair<WorldState::GraphRepair, Error> WorldState::ReindexGraphTree(const Context& ctx,
                                                                       bool apply) {
  GraphRepair r;
  auto tree = AuditGraphTreeOf(ctx, graph_ops_.get(), graph_tree_.get(), graph_.store.get());
  if (!tree) return {r, tree.error()};
  const auto layout = graph_.store->Layout();
  auto listed = (*tree)->SalvageHoles(ctx, "", "");
  if (!listed) return {r, errors::Wrap(listed.error(), "walk graph tree")};
  r.keys = listed->first;
  r.holes = std::move(listed->second);
  r.fills.resize(r.holes.size());
  std::vector<std::string> buckets;
  for (size_t i = 0; i < r.holes.size(); ++i) {
    buckets.push_back(AuditPostingBucketOf(layout, r.holes[i].Low, r.holes[i].High));
    r.fills[i].tried.push_back(buckets.back().empty()
                                   ? "range is not inside one posting bucket"
                                   : "postings of index " + buckets.back() + ", rebuilt from the log");
  }
  if (!apply) return {std::move(r), nullptr};
  if (Error e = CheckWrite()) return {std::move(r), e};
  for (size_t i = 0; i < r.holes.size(); ++i) {
    if (buckets[i].empty()) {
      return {std::move(r), errors::New("missing page " + SalvageRefText(r.holes[i].Ref) +
                                        " may hold more than postings")};
    }
  }
  // The readable entries stay and the ranges of the holes become empty.
  okra::Tx& t = **tree;
  Error err = t.ReplaceAllEntries(
      ctx, [&](const std::function<bool(std::pair<const okra::BuildEntry*, Error>)>& yield) {
        bool stopped = false;
        Error walk = t.Salvage(
            ctx, "", "",
            [&](const okra::BuildEntry& e) {
              if (!yield({&e, nullptr})) stopped = true;
              return !stopped;
            },
            [](const okra::SalvageHole&) { return true; });
        if (stopped) return;
        if (walk && !errors::Is(walk, okra::ErrSalvageStopped)) yield({nullptr, walk});
      });
  if (err) return {std::move(r), errors::Wrap(err, "replace graph tree")};
  if (Error e = graph_.store->RebuildIndexes(ctx)) {
    return {std::move(r), errors::Wrap(e, "rebuild graph indexes")};
  }
  if (graph_ops_) {
    if (Error e = graph_ops_->Flush(ctx)) return {std::move(r), errors::Wrap(e, "graph write flush")};
  }
  r.applied = true;
  return {std::move(r), nullptr};
}

}  // namespace db::world::block
