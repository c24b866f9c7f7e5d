#include "db/kvtx/block/iavl/iavl.h"

namespace db::kvtx::block::iavl {

namespace errors = base::errors;

bucket::ObjectRef AVLTree::GetRootNodeRef() {
  auto lock = rmtx_.RLocker();
  std::lock_guard g(lock);
  return root_cursor_.GetRef();
}

Result<std::unique_ptr<Tx>> AVLTree::NewAVLTreeTransaction(const Context& ctx, bool write) {
  auto held = rmtx_.Lock(ctx, write);
  if (!held) return errors::Fail(held.error());
  auto [btx, root] = root_cursor_.BuildTransaction(nullptr);
  auto t = NewTx(ctx, root, btx, write, nullptr);
  if (!t) {
    (*held)();
    return t;
  }
  (*t)->t_ = this;
  auto rel = std::make_shared<util::csync::Release>(std::move(*held));
  (*t)->rel_ = [rel] { (*rel)(); };
  return t;
}

Result<kvtx::TxPtr> AVLTree::NewTransaction(const Context& ctx, bool write) {
  auto t = NewAVLTreeTransaction(ctx, write);
  if (!t) return errors::Fail(t.error());
  return kvtx::TxPtr(std::move(*t));
}

void AVLTree::setRootRef(const bk::RefPtr& ref) { root_cursor_.SetRootRef(ref.get()); }

}  // namespace db::kvtx::block::iavl
