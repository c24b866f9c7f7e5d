#include "db/world/path.h"

#include <algorithm>
#include <set>
#include <tuple>
#include <unordered_set>

#include "db/world/graph.h"

namespace db::world {

namespace errors = base::errors;

const Error& ErrPathResultLimit() {
  static const Error e = errors::New("graph path result limit must be non-zero");
  return e;
}
const Error& ErrPathStepPredicate() {
  static const Error e = errors::New("graph path step predicate cannot be empty");
  return e;
}
const Error& ErrPathStepLimit() {
  static const Error e = errors::New("graph path step limit must be non-zero");
  return e;
}
const Error& ErrPathStepDirection() {
  static const Error e = errors::New("graph path step direction is invalid");
  return e;
}

namespace {

auto Tie(const GraphQuad& q) { return std::tie(q.subject, q.predicate, q.obj, q.label); }

Result<std::vector<GraphQuad>> LookupStep(const Context& ctx, WorldStateGraph& ws,
                                          const std::string& key, GraphPathDirection dir,
                                          const std::string& predicate, uint32_t limit) {
  std::vector<GraphQuad> out;
  if (dir == GraphPathDirection::kOut || dir == GraphPathDirection::kBoth) {
    GraphQuad f;
    f.subject = KeyToGraphValue(key);
    f.predicate = predicate;
    auto got = ws.LookupGraphQuads(ctx, f, limit);
    if (!got) return errors::Fail(got.error());
    out = std::move(*got);
  }
  if (dir == GraphPathDirection::kIn || dir == GraphPathDirection::kBoth) {
    GraphQuad f;
    f.predicate = predicate;
    f.obj = KeyToGraphValue(key);
    auto got = ws.LookupGraphQuads(ctx, f, limit);
    if (!got) return errors::Fail(got.error());
    out.insert(out.end(), got->begin(), got->end());
  }
  SortGraphQuads(out);
  return out;
}

Result<std::string> NextKey(const GraphQuad& q, const std::string& cur, GraphPathDirection dir) {
  switch (dir) {
    case GraphPathDirection::kOut:
      return GraphValueToKey(q.obj);
    case GraphPathDirection::kIn:
      return GraphValueToKey(q.subject);
    case GraphPathDirection::kBoth: {
      auto s = GraphValueToKey(q.subject);
      if (!s) return s;
      if (*s != cur) return s;
      return GraphValueToKey(q.obj);
    }
    default:
      return errors::Fail(ErrPathStepDirection());
  }
}

}  // namespace

std::vector<std::string> UniqueNonEmptyKeys(const std::vector<std::string>& keys, uint32_t limit) {
  std::vector<std::string> out;
  std::unordered_set<std::string_view> seen;
  for (const auto& k : keys) {
    if (limit && out.size() >= limit) break;
    if (k.empty() || !seen.insert(k).second) continue;
    out.push_back(k);
  }
  std::sort(out.begin(), out.end());
  return out;
}

void SortGraphQuads(std::vector<GraphQuad>& quads) {
  std::sort(quads.begin(), quads.end(),
            [](const GraphQuad& a, const GraphQuad& b) { return Tie(a) < Tie(b); });
}

Result<GraphPathQueryResult> QueryGraphPathWithLookups(const Context& ctx, WorldStateGraph& ws,
                                                       const GraphPathQuery* q) {
  GraphPathQueryResult res;
  if (!q) return res;
  if (q->result_limit == 0) return errors::Fail(ErrPathResultLimit());
  for (const auto& st : q->steps) {
    if (st.predicate.empty()) return errors::Fail(ErrPathStepPredicate());
    if (st.limit == 0) return errors::Fail(ErrPathStepLimit());
    if (st.direction != GraphPathDirection::kOut && st.direction != GraphPathDirection::kIn &&
        st.direction != GraphPathDirection::kBoth) {
      return errors::Fail(ErrPathStepDirection());
    }
  }
  std::vector<std::string> cur = UniqueNonEmptyKeys(q->start_keys, q->result_limit);
  using QuadKey = std::tuple<std::string, std::string, std::string, std::string>;
  std::set<QuadKey> seen;
  for (const auto& st : q->steps) {
    if (Error err = ctx.Err()) return errors::Fail(err);
    std::vector<std::string> next;
    std::unordered_set<std::string> has;
    bool full = false;
    for (const auto& key : cur) {
      auto quads = LookupStep(ctx, ws, key, st.direction, st.predicate, st.limit);
      if (!quads) return errors::Fail(quads.error());
      for (const auto& quad : *quads) {
        if (q->include_quads &&
            seen.emplace(quad.subject, quad.predicate, quad.obj, quad.label).second) {
          res.quads.push_back(quad);
        }
        auto nk = NextKey(quad, key, st.direction);
        if (!nk) return errors::Fail(nk.error());
        if (nk->empty() || !has.insert(*nk).second) continue;
        next.push_back(std::move(*nk));
        if (next.size() >= q->result_limit) {
          full = true;
          break;
        }
      }
      if (full) break;
    }
    std::sort(next.begin(), next.end());
    cur = std::move(next);
  }
  res.object_keys = std::move(cur);
  if (q->include_quads) SortGraphQuads(res.quads);
  return res;
}

Result<std::vector<std::string>> CollectGraphPathWithKeys(const Context& ctx, WorldStateGraph& ws,
                                                          const GraphPathQuery& q) {
  auto got = ws.QueryGraphPath(ctx, q);
  if (!got) return errors::Fail(got.error());
  return std::move(got->object_keys);
}

Result<std::vector<std::string>> CollectGraphPathStepWithKeys(
    const Context& ctx, WorldStateGraph& ws, const std::vector<std::string>& start_keys,
    GraphPathDirection dir, uint32_t limit, std::string_view predicate) {
  if (start_keys.empty()) return std::vector<std::string>{};
  GraphPathQuery q;
  q.start_keys = start_keys;
  q.steps.push_back({dir, std::string(predicate), limit});
  q.result_limit = limit;
  return CollectGraphPathWithKeys(ctx, ws, q);
}

GraphPattern NewGraphPattern(const GraphQuad& q) {
  return {CanonicalGraphValue(q.subject), CanonicalGraphValue(q.predicate),
          CanonicalGraphValue(q.obj), CanonicalGraphValue(q.label)};
}

bool GraphPattern::Matches(const GraphQuad& q) const {
  return (subject.empty() || subject == q.subject) &&
         (predicate.empty() || predicate == q.predicate) && (obj.empty() || obj == q.obj) &&
         (label.empty() || label == q.label);
}

}  // namespace db::world
