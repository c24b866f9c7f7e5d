#include "db/world/cayley.h"

#include <map>
#include <unordered_map>

namespace db::world {

namespace errors = base::errors;

std::string_view QuadDirName(QuadDir d) {
  switch (d) {
    case QuadDir::kSubject:
      return "subject";
    case QuadDir::kPredicate:
      return "predicate";
    case QuadDir::kObject:
      return "object";
    case QuadDir::kLabel:
      return "label";
    default:
      return "any";
  }
}

namespace {

class SingleReplicationWriter final : public QuadWriter {
 public:
  explicit SingleReplicationWriter(CayleyHandle& h) : h_(h) {}
  Error AddQuad(const Context& ctx, const CayleyQuad& q) override {
    return h_.ApplyDeltas(ctx, {QuadDelta{q, false}}, false, false);
  }
  Error RemoveQuad(const Context& ctx, const CayleyQuad& q) override {
    return h_.ApplyDeltas(ctx, {QuadDelta{q, true}}, false, false);
  }
  Error ApplyDeltas(const Context& ctx, const std::vector<QuadDelta>& deltas, bool dup,
                    bool missing) override {
    return h_.ApplyDeltas(ctx, deltas, dup, missing);
  }
  Error Close() override { return nullptr; }

 private:
  CayleyHandle& h_;
};

}  // namespace

QuadWriterPtr NewSingleReplicationWriter(CayleyHandle& h) {
  return std::make_shared<SingleReplicationWriter>(h);
}

const Error& ErrEndOfStream() {
  static const Error e = errors::New("io: end of stream");
  return e;
}

namespace {

const OptValue& Term(const CayleyQuad& q, QuadDir d) { return q.v[static_cast<int>(d) - 1]; }

bool ValuesEqual(const OptValue& a, const OptValue& b) {
  if (!a || !b) return !a && !b;
  return GraphValueText(a) == GraphValueText(b);
}

// The order in which bound terms are tried.
constexpr QuadDir kFilterOrder[] = {QuadDir::kSubject, QuadDir::kObject, QuadDir::kPredicate,
                                    QuadDir::kLabel};

bool AnyBound(const CayleyQuad& f) {
  for (const auto& v : f.v) {
    if (v) return true;
  }
  return false;
}

// Reads the iterator's results as full quads; end of stream from either side is success.
Error IterateQuadResults(const Context& ctx, CayleyHandle& h, QuadIterator& it,
                         const FullQuadFn& fn) {
  Error err;
  while (it.Next(ctx)) {
    auto q = h.Quad(ctx, it.Result());
    if (!q) {
      err = q.error();
      break;
    }
    if ((err = fn(*q))) break;
  }
  if (!err) err = it.Err();
  if (errors::Is(err, ErrEndOfStream())) return nullptr;
  return err;
}

Error ScanClosing(const Context& ctx, CayleyHandle& h, QuadIteratorPtr it, const FullQuadFn& fn) {
  if (!it) return nullptr;
  Error err = IterateQuadResults(ctx, h, *it, fn);
  Error cerr = it->Close();
  return err ? err : cerr;
}

bool ValidQuad(const CayleyQuad& q) {
  for (int i = 0; i < 3; i++) {
    const auto& v = q.v[i];
    if (!v) return false;
    if ((v->kind == GraphValueKind::kIRI || v->kind == GraphValueKind::kBlank) &&
        v->value.empty()) {
      return false;
    }
  }
  return true;
}

}  // namespace

bool QuadMatchesFilter(const CayleyQuad& q, const CayleyQuad& f) {
  for (int i = 0; i < 4; i++) {
    if (f.v[i] && !ValuesEqual(q.v[i], f.v[i])) return false;
  }
  return true;
}

Result<ChosenIterator> SelectQuadFilterIterator(const Context& ctx, CayleyHandle& h,
                                                const CayleyQuad& f) {
  ChosenIterator best;
  int64_t best_size = 0;
  for (QuadDir d : kFilterOrder) {
    const auto& v = Term(f, d);
    if (!v) continue;
    auto node = h.ValueOf(ctx, v);
    if (!node) return errors::Fail(node.error());
    if (!*node) return ChosenIterator{};
    auto size = h.QuadIteratorSize(ctx, d, *node);
    if (!size) return errors::Fail(size.error());
    if (!best.chosen || size->size < best_size) {
      best = {d, *node, true};
      best_size = size->size;
    }
  }
  return best;
}

Error IterateFilteredFullQuads(const Context& ctx, CayleyHandle& h, const FullQuadFn& fn,
                               const CayleyQuad& filter) {
  if (!fn) return nullptr;
  if (!AnyBound(filter)) return ScanClosing(ctx, h, h.QuadsAllIterator(ctx), fn);
  auto sel = SelectQuadFilterIterator(ctx, h, filter);
  if (!sel) return sel.error();
  if (!sel->chosen) return nullptr;
  return ScanClosing(
      ctx, h, h.QuadIteratorOf(ctx, sel->dir, sel->node),
      [&](const CayleyQuad& q) -> Error { return QuadMatchesFilter(q, filter) ? fn(q) : Error(); });
}

Result<bool> CheckQuadExists(const Context& ctx, CayleyHandle& h, const CayleyQuad& filter) {
  bool found = false;
  Error err = IterateFilteredFullQuads(
      ctx, h,
      [&](const CayleyQuad& q) -> Error {
        if (ValidQuad(q) && QuadEqual(q, filter)) {
          found = true;
          return ErrEndOfStream();
        }
        return nullptr;
      },
      filter);
  if (err) return errors::Fail(err);
  return found;
}

namespace {

Result<std::vector<CayleyQuad>> CollectFiltered(const Context& ctx, CayleyHandle& h, uint32_t limit,
                                                const CayleyQuad& filter) {
  std::vector<CayleyQuad> out;
  Error err = IterateFilteredFullQuads(
      ctx, h,
      [&](const CayleyQuad& q) -> Error {
        out.push_back(q);
        return limit && out.size() >= limit ? ErrEndOfStream() : Error();
      },
      filter);
  if (err) return errors::Fail(err);
  return out;
}

}  // namespace

Result<std::vector<std::vector<CayleyQuad>>> CollectFilteredFullQuadsBatch(
    const Context& ctx, CayleyHandle& h, const std::vector<CayleyQuad>& filters, uint32_t limit) {
  std::vector<std::vector<CayleyQuad>> out(filters.size());
  struct Group {
    QuadDir dir;
    NodeRef node;
    std::vector<size_t> idx;
  };
  std::vector<Group> groups;
  std::map<std::pair<int, uint64_t>, size_t> by_key;
  for (size_t i = 0; i < filters.size(); i++) {
    if (!AnyBound(filters[i])) {
      auto got = CollectFiltered(ctx, h, limit, filters[i]);
      if (!got) return errors::Fail(got.error());
      out[i] = std::move(*got);
      continue;
    }
    auto sel = SelectQuadFilterIterator(ctx, h, filters[i]);
    if (!sel) return errors::Fail(sel.error());
    if (!sel->chosen) continue;
    auto key = std::make_pair(static_cast<int>(sel->dir), sel->node.key);
    auto [it, fresh] = by_key.emplace(key, groups.size());
    if (fresh) groups.push_back({sel->dir, sel->node, {}});
    groups[it->second].idx.push_back(i);
  }
  for (const auto& g : groups) {
    std::vector<bool> done(filters.size(), false);
    size_t open = g.idx.size();
    Error err = ScanClosing(ctx, h, h.QuadIteratorOf(ctx, g.dir, g.node),
                            [&](const CayleyQuad& q) -> Error {
                              for (size_t i : g.idx) {
                                if (done[i] || !QuadMatchesFilter(q, filters[i])) continue;
                                out[i].push_back(q);
                                if (limit && out[i].size() >= limit) {
                                  done[i] = true;
                                  open--;
                                }
                              }
                              return limit && open == 0 ? ErrEndOfStream() : Error();
                            });
    if (err) return errors::Fail(err);
  }
  return out;
}

// ---- the cached handle ----

namespace {

class Cached final : public CayleyHandle {
 public:
  explicit Cached(CayleyHandle& inner) : in_(inner) {}

  Error ApplyDeltas(const Context& ctx, const std::vector<QuadDelta>& d, bool a, bool b) override {
    return in_.ApplyDeltas(ctx, d, a, b);
  }
  Error Close() override { return in_.Close(); }
  Result<QuadWriterPtr> NewQuadWriter(const Context& ctx) override {
    return in_.NewQuadWriter(ctx);
  }
  QuadIteratorPtr NodesAllIterator(const Context& ctx) override {
    return in_.NodesAllIterator(ctx);
  }
  QuadIteratorPtr QuadIteratorOf(const Context& ctx, QuadDir d, NodeRef n) override {
    return in_.QuadIteratorOf(ctx, d, n);
  }
  QuadIteratorPtr QuadsAllIterator(const Context& ctx) override {
    return in_.QuadsAllIterator(ctx);
  }
  Result<GraphStats> Stats(const Context& ctx, bool exact) override {
    return in_.Stats(ctx, exact);
  }

  Result<NodeRef> ValueOf(const Context& ctx, const OptValue& v) override {
    if (Error err = ctx.Err()) return errors::Fail(err);
    std::string key = GraphValueText(v);
    if (auto it = values_.find(key); it != values_.end()) return it->second;
    auto got = in_.ValueOf(ctx, v);
    if (got) values_.emplace(std::move(key), *got);
    return got;
  }
  Result<OptValue> NameOf(const Context& ctx, NodeRef n) override {
    if (Error err = ctx.Err()) return errors::Fail(err);
    if (auto it = names_.find(n.key); it != names_.end()) return it->second;
    auto got = in_.NameOf(ctx, n);
    if (got) names_.emplace(n.key, *got);
    return got;
  }
  Result<IteratorSize> QuadIteratorSize(const Context& ctx, QuadDir d, NodeRef n) override {
    if (Error err = ctx.Err()) return errors::Fail(err);
    auto key = std::make_pair(static_cast<int>(d), n.key);
    if (auto it = sizes_.find(key); it != sizes_.end()) return it->second;
    auto got = in_.QuadIteratorSize(ctx, d, n);
    sizes_.emplace(key, got);
    return got;
  }
  Result<NodeRef> QuadDirection(const Context& ctx, NodeRef q, QuadDir d) override {
    if (Error err = ctx.Err()) return errors::Fail(err);
    auto key = std::make_pair(q.key, static_cast<int>(d));
    if (auto it = dirs_.find(key); it != dirs_.end()) return it->second;
    auto got = in_.QuadDirection(ctx, q, d);
    dirs_.emplace(key, got);
    return got;
  }
  Result<CayleyQuad> Quad(const Context& ctx, NodeRef q) override {
    if (Error err = ctx.Err()) return errors::Fail(err);
    CayleyQuad out;
    for (QuadDir d : {QuadDir::kSubject, QuadDir::kPredicate, QuadDir::kObject, QuadDir::kLabel}) {
      auto node = in_.QuadDirection(ctx, q, d);
      if (!node) return errors::Fail(node.error());
      if (!*node) {
        if (d == QuadDir::kLabel) continue;
        return in_.Quad(ctx, q);
      }
      auto name = NameOf(ctx, *node);
      if (!name) return errors::Fail(name.error());
      out.v[static_cast<int>(d) - 1] = std::move(*name);
    }
    return out;
  }

 private:
  CayleyHandle& in_;
  std::unordered_map<std::string, NodeRef> values_;
  std::unordered_map<uint64_t, OptValue> names_;
  std::map<std::pair<int, uint64_t>, Result<IteratorSize>> sizes_;
  std::map<std::pair<uint64_t, int>, Result<NodeRef>> dirs_;
};

}  // namespace

std::unique_ptr<CayleyHandle> NewCachedCayleyHandle(CayleyHandle& inner) {
  return std::make_unique<Cached>(inner);
}

}  // namespace db::world
