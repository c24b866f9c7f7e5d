#include "db/block/replacement.h"

namespace db::block {

namespace errors = base::errors;

namespace {
std::string KeyOf(const BlockRef& ref) { return MarshalString(&ref); }
}  // namespace

void ReplacementLog::reset(const BlockRef* root) {
  step_ = ReplacementStep{};
  step_.From = Clone(root);
  forfeit_ = false;
}

void ReplacementLog::recordWrite(const PageBase* old_version, const PageBase* new_version) {
  if (old_version && new_version && EqualsRef(&old_version->ref, &new_version->ref)) return;
  std::lock_guard lock(mtx_);
  if (old_version) {
    std::string key = KeyOf(old_version->ref);
    step_.replaced[key] = std::make_shared<const PageBase>(*old_version);
    if (!step_.created.contains(key)) step_.original[key] = old_version->ref;
  }
  if (new_version) {
    step_.created[KeyOf(new_version->ref)] = std::make_shared<const PageBase>(*new_version);
  }
}

RefPtr ReplacementLog::From() {
  std::lock_guard lock(mtx_);
  return Clone(step_.From.get());
}

void ReplacementLog::Forfeit() {
  std::lock_guard lock(mtx_);
  forfeit_ = true;
}

std::optional<ReplacementStep> ReplacementLog::Take(const BlockRef* root) {
  std::lock_guard lock(mtx_);
  std::optional<ReplacementStep> out;
  if (!forfeit_) {
    out.emplace();
    out->From = step_.From;
    out->To = Clone(root);
    out->replaced = std::move(step_.replaced);
    out->created = std::move(step_.created);
    out->original = std::move(step_.original);
  }
  reset(root);
  return out;
}

}  // namespace db::block
