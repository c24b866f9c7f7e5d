#include "db/kvtx/kvtx.h"

#include "base/errors/errors.h"

namespace db::kvtx {

namespace errors = base::errors;

const Error& ErrEmptyKey() {
  static const Error e = errors::New("key cannot be empty");
  return e;
}
const Error& ErrDiscarded() {
  static const Error e = errors::New("transaction has already been discarded or committed");
  return e;
}
const Error& ErrReadOnly() {
  static const Error e = errors::New("transaction is read-only");
  return e;
}
const Error& ErrSnapshotInvalid() {
  static const Error e = errors::New("kvtx snapshot is invalid");
  return e;
}
const Error& ErrConflict() {
  static const Error e = errors::New("kvtx transaction conflicts with a later commit");
  return e;
}
const Error& ErrTxTooBig() {
  static const Error e = errors::New("kvtx transaction is too big");
  return e;
}
const Error& ErrNotBlockTx() {
  static const Error e = errors::New("kvtx store does not implement block tx operations");
  return e;
}
const Error& ErrNotFound() {
  static const Error e = errors::New("key was not found");
  return e;
}
const Error& ErrWatchUnsupported() {
  static const Error e = errors::New("kvtx store does not support watch");
  return e;
}
const Error& ErrWatchLimits() {
  static const Error e = errors::New("kvtx watch snapshot exceeds limits");
  return e;
}

Result<std::vector<std::optional<std::string>>> GetBatch(const Context& ctx, TxOps& ops,
                                                         std::span<const std::string> keys) {
  if (auto* batch = dynamic_cast<BatchTxOps*>(&ops)) return batch->GetBatch(ctx, keys);
  return GetBatchFallback(ctx, ops, keys);
}

Result<std::vector<std::optional<std::string>>> GetBatchFallback(
    const Context& ctx, TxOps& ops, std::span<const std::string> keys) {
  std::vector<std::optional<std::string>> out(keys.size());
  for (size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].empty()) return errors::Fail(ErrEmptyKey());
    auto v = ops.Get(ctx, keys[i]);
    if (!v) return errors::Fail(v.error());
    out[i] = std::move(*v);
  }
  return out;
}

Error Prefetch(const Context& ctx, TxOps& ops, std::span<const std::string> keys) {
  if (keys.empty()) return nullptr;
  if (auto* p = dynamic_cast<PrefetchTxOps*>(&ops)) return p->Prefetch(ctx, keys);
  return nullptr;
}

Error AtCommit(const Context& ctx, Tx& tx, AtCommitFn fn) {
  if (auto* a = dynamic_cast<AtCommitTxOps*>(&tx)) return a->AtCommit(ctx, std::move(fn));
  return fn(ctx, tx);
}

Error CommitOrdered(const Context& ctx, Tx& tx) {
  if (auto* o = dynamic_cast<OrderedCommitTx*>(&tx)) return o->CommitOrdered(ctx);
  return tx.Commit(ctx);
}

namespace {

class ErrIterator final : public Iterator {
 public:
  explicit ErrIterator(Error err) : err_(std::move(err)) {}
  void Close() override {}
  Error Err() const override { return err_; }
  std::string_view Key() const override { return {}; }
  bool Next() override { return false; }
  Error Seek(std::string_view) override { return nullptr; }
  bool Valid() const override { return false; }
  Result<std::string_view> Value() override { return errors::Fail(err_); }
  Result<std::string> ValueCopy(std::string) override { return errors::Fail(err_); }

 private:
  Error err_;
};

}  // namespace

IteratorPtr NewErrIterator(Error err) {
  if (!err) err = base::context::Canceled();
  return std::make_unique<ErrIterator>(std::move(err));
}

std::string PrefixEnd(std::string_view prefix) {
  std::string end(prefix);
  while (!end.empty()) {
    auto& last = reinterpret_cast<unsigned char&>(end.back());
    if (last != 0xff) {
      ++last;
      return end;
    }
    end.pop_back();
  }
  return end;
}

}  // namespace db::kvtx
