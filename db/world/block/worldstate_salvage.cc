// Maintenance of a world state whose blocks went missing: listing the missing pages of the graph
// tree, copying their key ranges back from older roots, and dumping what both trees still hold.
#include <cxxabi.h>

#include <typeinfo>

#include "db/block/blockref.h"
#include "db/bucket/objectref.h"
#include "db/world/block/worldstate.h"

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
