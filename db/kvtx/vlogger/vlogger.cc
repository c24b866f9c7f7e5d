#include "db/kvtx/vlogger/vlogger.h"

#include <chrono>

#include "base/log/duration.h"

namespace db::kvtx::vlogger {
namespace {

namespace errors = base::errors;
using Clock = std::chrono::steady_clock;

// A key or prefix as it appears in the log: its length only.
struct Len {
  std::string_view bytes;
};

std::string Since(Clock::time_point t) { return base::log::FormatDuration(Clock::now() - t); }

const char* Presence(const CursorPtr& c) { return c ? "present" : "nil"; }

}  // namespace
}  // namespace db::kvtx::vlogger

template <>
struct fmt::formatter<db::kvtx::vlogger::Len> : fmt::formatter<std::string_view> {
  template <class Ctx>
  auto format(const db::kvtx::vlogger::Len& k, Ctx& ctx) const {
    return fmt::format_to(ctx.out(), "len={}", k.bytes.size());
  }
};

namespace db::kvtx::vlogger {
namespace {

// The logging iterator: shared by the plain and the block forms.
class LogIter {
 public:
  LogIter(Logger le, uint32_t id, Iterator* it) : le_(std::move(le)), id_(id), it_(it) {}

  void Close() {
    if (!close_once_.exchange(true)) le_.Debug("Close()");
    it_->Close();
  }
  Error Err() const {
    Error e = it_->Err();
    le_.Debugf("Err() => {}", e);
    return e;
  }
  std::string_view Key() const {
    std::string_view k = it_->Key();
    le_.Debugf("Key() => {}", Len{k});
    return k;
  }
  bool Next() {
    bool ok = it_->Next();
    le_.Debugf("Next() => {}", ok);
    return ok;
  }
  Error Seek(std::string_view key) {
    le_.Debugf("Seek({})", Len{key});
    Error e = it_->Seek(key);
    if (e) le_.Warnf("Seek({}) => err({})", Len{key}, e.Message());
    return e;
  }
  bool Valid() const {
    bool ok = it_->Valid();
    le_.Debugf("Valid() => {}", ok);
    return ok;
  }
  Result<std::string_view> Value() {
    auto v = it_->Value();
    if (!v) {
      le_.Warnf("Value() => err({})", v.error());
      return errors::Fail(v.error());
    }
    le_.Debugf("Value() => len({})", v->size());
    return v;
  }
  Result<std::string> ValueCopy(std::string buf) {
    size_t cap = buf.capacity(), len = buf.size();
    auto v = it_->ValueCopy(std::move(buf));
    le_.Debugf("ValueCopy(cap({}) len({})) => len({}) err({})", cap, len, v ? v->size() : 0,
               v ? Error() : v.error());
    return v;
  }

  const Logger& le() const { return le_; }
  uint32_t id() const { return id_; }

 private:
  std::atomic<bool> close_once_{false};
  Logger le_;
  uint32_t id_;
  Iterator* it_;
};

class LogIterator final : public Iterator {
 public:
  LogIterator(Logger le, uint32_t id, IteratorPtr it)
      : it_(std::move(it)), log_(std::move(le), id, it_.get()) {}
  void Close() override { log_.Close(); }
  Error Err() const override { return log_.Err(); }
  std::string_view Key() const override { return log_.Key(); }
  bool Next() override { return log_.Next(); }
  Error Seek(std::string_view key) override { return log_.Seek(key); }
  bool Valid() const override { return log_.Valid(); }
  Result<std::string_view> Value() override { return log_.Value(); }
  Result<std::string> ValueCopy(std::string buf) override { return log_.ValueCopy(std::move(buf)); }

 private:
  IteratorPtr it_;
  LogIter log_;
};

class LogBlockIterator final : public BlockIterator {
 public:
  LogBlockIterator(Logger le, uint32_t id, BlockIteratorPtr it)
      : blk_(std::move(it)), log_(std::move(le), id, blk_.get()) {}
  void Close() override { log_.Close(); }
  Error Err() const override { return log_.Err(); }
  std::string_view Key() const override { return log_.Key(); }
  bool Next() override { return log_.Next(); }
  Error Seek(std::string_view key) override { return log_.Seek(key); }
  bool Valid() const override { return log_.Valid(); }
  Result<std::string_view> Value() override { return log_.Value(); }
  Result<std::string> ValueCopy(std::string buf) override { return log_.ValueCopy(std::move(buf)); }
  CursorPtr ValueCursor() override {
    CursorPtr c = blk_->ValueCursor();
    log_.le().Debugf("ValueCursor() => cursor({}) found({}) err({})", Presence(c), c != nullptr,
                     blk_->Err());
    return c;
  }

 private:
  BlockIteratorPtr blk_;
  LogIter log_;
};

// The logging operations of a transaction, over a transaction that someone else owns.
class LogOps {
 public:
  LogOps(Logger le, Tx* tx) : tx_(tx), le_(std::move(le)) {}
  Tx& tx() { return *tx_; }

  Error Commit(const Context& ctx) {
    if (discard_once_.exchange(true)) return tx_->Commit(ctx);
    auto t = Clock::now();
    Error e = tx_->Commit(ctx);
    le_.Debugf("Commit() => err({}) dur({})", e, Since(t));
    return e;
  }
  void Discard() {
    tx_->Discard();
    if (!discard_once_.exchange(true)) le_.Debug("Discard()");
  }
  Error Delete(const Context& ctx, std::string_view key) {
    le_.Debugf("Delete({}) start", Len{key});
    Error e = tx_->Delete(ctx, key);
    le_.Debugf("Delete({}) => err({})", Len{key}, e);
    return e;
  }
  Result<bool> Exists(const Context& ctx, std::string_view key) {
    le_.Debugf("Exists({}) start", Len{key});
    auto r = tx_->Exists(ctx, key);
    le_.Debugf("Exists({}) => found({}) err({})", Len{key}, r && *r, Err(r));
    return r;
  }
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) {
    le_.Debugf("Get({}) start", Len{key});
    auto r = tx_->Get(ctx, key);
    bool found = r && r->has_value();
    le_.Debugf("Get({}) => data({}) found({}) err({})", Len{key}, found ? (*r)->size() : 0, found,
               Err(r));
    return r;
  }
  IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort, bool reverse) {
    uint32_t id = iter_.fetch_add(1);
    auto it = tx_->Iterate(ctx, prefix, sort, reverse);
    le_.Debugf("Iterate({}, {}, {}) => it({})", Len{prefix}, sort, reverse, id);
    return NewIterator(le_.WithField("kvtx-vlogger-iter-id", id), id, std::move(it));
  }
  Error ScanPrefix(const Context& ctx, std::string_view prefix, const ScanFn& fn) {
    le_.Debugf("ScanPrefix({}) start", Len{prefix});
    auto t = Clock::now();
    Error e = tx_->ScanPrefix(ctx, prefix, [&](std::string_view k, std::string_view v) {
      auto ct = Clock::now();
      Error ce = fn(k, v);
      le_.Debugf("ScanPrefix({}) => callback({}, len({})) => err({}) cb-dur({})", Len{prefix},
                 Len{k}, v.size(), ce, Since(ct));
      return ce;
    });
    le_.Debugf("ScanPrefix({}) => err({}) dur({})", Len{prefix}, e, Since(t));
    return e;
  }
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix, const ScanKeysFn& fn) {
    le_.Debugf("ScanPrefixKeys({}) start", Len{prefix});
    auto t = Clock::now();
    Error e = tx_->ScanPrefixKeys(ctx, prefix, [&](std::string_view k) {
      auto ct = Clock::now();
      Error ce = fn(k);
      le_.Debugf("ScanPrefixKeys({}) => callback({}) => err({}) cb-dur({})", Len{prefix}, Len{k},
                 ce, Since(ct));
      return ce;
    });
    le_.Debugf("ScanPrefixKeys({}) => err({}) dur({})", Len{prefix}, e, Since(t));
    return e;
  }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) {
    le_.Debugf("Set({}) start", Len{key});
    Error e = tx_->Set(ctx, key, value);
    le_.Debugf("Set({}) => value({}) err({})", Len{key}, value.size(), e);
    return e;
  }
  Result<uint64_t> Size(const Context& ctx) {
    le_.Debug("Size() start");
    auto r = tx_->Size(ctx);
    le_.Debugf("Size() => count({}) err({})", r ? *r : 0, Err(r));
    return r;
  }
  Result<std::vector<std::optional<std::string>>> GetBatch(const Context& ctx,
                                                           std::span<const std::string> keys) {
    le_.Debugf("GetBatch(keys={}) start", keys.size());
    auto r = kvtx::GetBatch(ctx, *tx_, keys);
    size_t found = 0;
    if (r) {
      for (const auto& v : *r) found += v.has_value();
    }
    le_.Debugf("GetBatch(keys={}) => found({}) err({})", keys.size(), found, Err(r));
    return r;
  }
  Error Prefetch(const Context& ctx, std::span<const std::string> keys) {
    le_.Debugf("Prefetch(keys={}) start", keys.size());
    Error e = kvtx::Prefetch(ctx, *tx_, keys);
    le_.Debugf("Prefetch(keys={}) => err({})", keys.size(), e);
    return e;
  }

  const Logger& le() const { return le_; }

 private:
  template <class T>
  static Error Err(const Result<T>& r) {
    return r ? Error() : r.error();
  }

  std::atomic<uint32_t> iter_{0};
  Tx* tx_;
  Logger le_;
  std::atomic<bool> discard_once_{false};
};

// The operations of Tx, GetBatch and Prefetch, logged through log_.
template <class Base>
class Logged : public Base, public BatchTxOps, public PrefetchTxOps, public AtCommitTxOps {
 public:
  // Registered with the wrapped transaction, so that the function runs when that one commits (an
  // optimistic one on its newest state); the function reads and writes through this logger.
  Error AtCommit(const Context& ctx, AtCommitFn fn) override {
    return kvtx::AtCommit(ctx, log_.tx(), [this, fn = std::move(fn)](const Context& c, Tx&) {
      return fn(c, *this);
    });
  }
  Error Commit(const Context& ctx) override { return log_.Commit(ctx); }
  void Discard() override { log_.Discard(); }
  Error Delete(const Context& ctx, std::string_view key) override { return log_.Delete(ctx, key); }
  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    return log_.Exists(ctx, key);
  }
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override {
    return log_.Get(ctx, key);
  }
  IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                      bool reverse) override {
    return log_.Iterate(ctx, prefix, sort, reverse);
  }
  Error ScanPrefix(const Context& ctx, std::string_view prefix, const ScanFn& fn) override {
    return log_.ScanPrefix(ctx, prefix, fn);
  }
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix, const ScanKeysFn& fn) override {
    return log_.ScanPrefixKeys(ctx, prefix, fn);
  }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    return log_.Set(ctx, key, value);
  }
  Result<uint64_t> Size(const Context& ctx) override { return log_.Size(ctx); }
  Result<std::vector<std::optional<std::string>>> GetBatch(
      const Context& ctx, std::span<const std::string> keys) override {
    return log_.GetBatch(ctx, keys);
  }
  Error Prefetch(const Context& ctx, std::span<const std::string> keys) override {
    return log_.Prefetch(ctx, keys);
  }

 protected:
  Logged(Logger le, Tx* tx) : log_(std::move(le), tx) {}
  LogOps log_;
};

class LogTx final : public Logged<Tx> {
 public:
  LogTx(Logger le, TxPtr tx) : Logged(std::move(le), tx.get()), tx_(std::move(tx)) {}

 private:
  TxPtr tx_;
};

class LogBlockTx final : public Logged<BlockTx> {
 public:
  LogBlockTx(Logger le, std::unique_ptr<BlockTx> btx)
      : Logged(std::move(le), btx.get()), btx_(std::move(btx)) {}

  BlockIteratorPtr BlockIterate(const Context& ctx, std::string_view prefix, bool sort,
                                bool reverse) override {
    uint32_t id = block_iter_.fetch_add(1);
    auto it = btx_->BlockIterate(ctx, prefix, sort, reverse);
    log_.le().Debugf("BlockIterate({}, {}, {}) => it({})", Len{prefix}, sort, reverse, id);
    return NewBlockIterator(log_.le().WithField("kvtx-vlogger-block-iter-id", id), id,
                            std::move(it));
  }
  Result<CursorPtr> DeleteCursorAtKey(const Context& ctx, std::string_view key) override {
    auto r = btx_->DeleteCursorAtKey(ctx, key);
    LogCursor("DeleteCursorAtKey", key, r);
    return r;
  }
  CursorPtr GetCursor() override { return btx_->GetCursor(); }
  Result<CursorPtr> GetCursorAtKey(const Context& ctx, std::string_view key) override {
    auto r = btx_->GetCursorAtKey(ctx, key);
    LogCursor("GetCursorAtKey", key, r);
    return r;
  }
  Error SetCursorAtKey(const Context& ctx, std::string_view key, CursorPtr cursor,
                       bool inline_value) override {
    const char* given = Presence(cursor);
    Error e = btx_->SetCursorAtKey(ctx, key, std::move(cursor), inline_value);
    log_.le().Debugf("SetCursorAtKey({}, cursor({}), {}) => err({})", Len{key}, given, inline_value,
                     e);
    return e;
  }

 private:
  void LogCursor(std::string_view op, std::string_view key, const Result<CursorPtr>& r) {
    CursorPtr c = r ? *r : nullptr;
    log_.le().Debugf("{}({}) => cursor({}) found({}) err({})", op, Len{key}, Presence(c),
                     c != nullptr, r ? Error() : r.error());
  }

  std::atomic<uint32_t> block_iter_{0};
  std::unique_ptr<BlockTx> btx_;
};

}  // namespace

Result<TxPtr> VLoggerStore::NewTransaction(const Context& ctx, bool write) {
  Logger le = le_.WithField("kvtx-vlogger-txid", tx_inc_.fetch_add(1) + 1);
  le.Debugf("NewTransaction({})", write);
  auto tx = store_->NewTransaction(ctx, write);
  if (!tx) {
    le.WithError(tx.error()).Warnf("NewTransaction({}) => error", write);
    return errors::Fail(tx.error());
  }
  le.Debugf("NewTransaction({}) => success", write);
  return NewTx(std::move(le), std::move(*tx));
}

bool VLoggerStore::SupportsAtomicCommit() const {
  auto* a = dynamic_cast<const AtomicCommitStore*>(store_.get());
  return a && a->SupportsAtomicCommit();
}

bool VLoggerStore::WritersWaiting() const {
  auto* w = dynamic_cast<const WriterQueueStore*>(store_.get());
  return w && w->WritersWaiting();
}

TxPtr NewTx(Logger le, TxPtr tx) { return std::make_unique<LogTx>(std::move(le), std::move(tx)); }

std::unique_ptr<BlockTx> NewBlockTx(Logger le, std::unique_ptr<BlockTx> btx) {
  return std::make_unique<LogBlockTx>(std::move(le), std::move(btx));
}

IteratorPtr NewIterator(Logger le, uint32_t id, IteratorPtr it) {
  return std::make_unique<LogIterator>(std::move(le), id, std::move(it));
}

BlockIteratorPtr NewBlockIterator(Logger le, uint32_t id, BlockIteratorPtr it) {
  return std::make_unique<LogBlockIterator>(std::move(le), id, std::move(it));
}

}  // namespace db::kvtx::vlogger
