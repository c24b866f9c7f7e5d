#include "db/block/gc/children.h"

#include <algorithm>

namespace db::block::gc {

namespace errors = base::errors;

const Error& ErrChildNotBlock() {
  static const Error e = errors::New("child list names a node that is not a block");
  return e;
}

ChildEdge ClassifyChildEdge(std::string_view subject, std::string_view object) {
  if (!IsBlockNode(object)) return {};
  if (subject == kUnreferenced) return {std::string(object), {}, true};
  if (IsBlockNode(subject)) return {std::string(subject), std::string(object), true};
  return {};
}

Result<std::vector<std::string>> DecodeChildren(std::string_view value) {
  std::vector<std::string> out;
  while (!value.empty()) {
    auto r = ReadNode(value);
    if (!r) return errors::Fail(r.error());
    if (!IsBlockNode(r->node)) return errors::Fail(ErrChildNotBlock());
    out.push_back(std::move(r->node));
    value = r->rest;
  }
  return out;
}

std::string EncodeChildren(std::span<const std::string> children) {
  std::string v;
  v.reserve(children.size() * 33);
  for (const auto& c : children) v.append(std::string_view(c).substr(kBlockPrefix.size()));
  return v;
}

void SortUnique(std::vector<std::string>& v) {
  std::sort(v.begin(), v.end());
  v.erase(std::unique(v.begin(), v.end()), v.end());
}

Result<ChildrenRead> ReadChildrenTx(const base::context::Context& ctx, kvtx::TxOps& tx,
                                    std::string_view block) {
  auto v = tx.Get(ctx, GraphKey(kKindChildren, {block}));
  if (!v) return errors::Fail(v.error());
  if (!*v) return ChildrenRead{};
  auto c = DecodeChildren(**v);
  if (!c) return errors::Fail(c.error());
  return ChildrenRead{std::move(*c), true};
}

Result<ChildrenAdded> AddChildrenTx(const base::context::Context& ctx, kvtx::TxOps& tx,
                                    std::string_view block, std::vector<std::string> children) {
  auto cur = ReadChildrenTx(ctx, tx, block);
  if (!cur) return errors::Fail(cur.error());
  SortUnique(children);
  ChildrenAdded out;
  for (auto& c : children) {
    if (!std::binary_search(cur->children.begin(), cur->children.end(), c)) {
      out.added.push_back(c);
    }
  }
  out.created = !cur->found;
  if (cur->found && out.added.empty()) return out;
  std::vector<std::string> merged;
  merged.reserve(cur->children.size() + out.added.size());
  std::merge(cur->children.begin(), cur->children.end(), out.added.begin(), out.added.end(),
             std::back_inserter(merged));
  if (Error e = tx.Set(ctx, GraphKey(kKindChildren, {block}), EncodeChildren(merged))) {
    return errors::Fail(e);
  }
  return out;
}

Result<bool> RemoveChildTx(const base::context::Context& ctx, kvtx::TxOps& tx,
                           std::string_view block, std::string_view child) {
  auto cur = ReadChildrenTx(ctx, tx, block);
  if (!cur) return errors::Fail(cur.error());
  if (!cur->found) return false;
  auto it = std::lower_bound(cur->children.begin(), cur->children.end(), child);
  if (it == cur->children.end() || *it != child) return false;
  cur->children.erase(it);
  if (Error e = tx.Set(ctx, GraphKey(kKindChildren, {block}), EncodeChildren(cur->children))) {
    return errors::Fail(e);
  }
  return true;
}

}  // namespace db::block::gc
