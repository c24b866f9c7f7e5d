#include "db/kvtx/quadgraph/quadgraph.h"

#include <algorithm>
#include <unordered_map>

namespace db::kvtx::quadgraph {

namespace errors = base::errors;

const Error& ErrNotFound() {
  static const Error e = errors::New("kv: not found");
  return e;
}

std::string EncodeKey(std::span<const std::string> parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out.push_back('/');
    for (char c : parts[i]) {
      if (c == '\\' || c == '/') out.push_back('\\');
      out.push_back(c);
    }
  }
  return out;
}

namespace {

std::string ScanPrefix(std::span<const ScanOption> options) {
  std::string prefix;
  for (const auto& o : options) {
    if (auto* kp = std::get_if<KeyPrefix>(&o)) prefix = EncodeKey(kp->parts);
    if (auto* rp = std::get_if<RawPrefix>(&o)) prefix = rp->bytes;
  }
  return prefix;
}

class ScanIterator final : public FlatIterator {
 public:
  ScanIterator(const Context& ctx, kvtx::Tx& tx, std::string prefix,
               std::function<Error(const Context&)> before_start)
      : ctx_(ctx), tx_(tx), prefix_(std::move(prefix)), before_start_(std::move(before_start)) {}

  bool Next(const Context& ctx) override {
    if (!Begin(ctx)) return false;
    if (!started_) {
      started_ = true;
      if (Error e = it_->Seek({})) return Fail(e);
    } else if (!it_->Next()) {
      err_ = it_->Err();
      return false;
    }
    return Load();
  }
  bool Seek(const Context& ctx, std::string_view key) override {
    if (!Begin(ctx)) return false;
    started_ = true;
    if (Error e = it_->Seek(key < std::string_view(prefix_) ? prefix_ : key)) return Fail(e);
    return Load();
  }
  Error Err() const override { return err_; }
  std::string_view Key() const override { return key_; }
  std::string_view Val() const override { return value_; }
  void Reset() override {
    (void)Close();
    err_ = nullptr;
    started_ = false;
  }
  Error Close() override {
    key_.clear();
    value_.clear();
    if (it_) {
      it_->Close();
      it_.reset();
    }
    return nullptr;
  }

 private:
  bool Fail(Error e) {
    err_ = std::move(e);
    return false;
  }
  bool Begin(const Context& ctx) {
    if (err_) return false;
    if (Error e = ctx.Err()) return Fail(e);
    key_.clear();
    value_.clear();
    if (!started_ && before_start_) {
      if (Error e = before_start_(ctx)) return Fail(e);
    }
    if (!it_) it_ = tx_.Iterate(ctx_, prefix_, true, false);
    return true;
  }
  bool Load() {
    if (!it_->Valid()) {
      err_ = it_->Err();
      return false;
    }
    auto v = it_->ValueCopy({});
    if (!v) return Fail(v.error());
    value_ = std::move(*v);
    key_.assign(it_->Key());
    return true;
  }

  Context ctx_;
  kvtx::Tx& tx_;
  std::string prefix_;
  IteratorPtr it_;
  Error err_;
  bool started_ = false;
  std::function<Error(const Context&)> before_start_;
  std::string key_, value_;
};

class BatchErrorIterator final : public FlatIterator {
 public:
  explicit BatchErrorIterator(Error err) : err_(std::move(err)) {}
  bool Next(const Context&) override { return false; }
  bool Seek(const Context&, std::string_view) override { return false; }
  Error Err() const override { return err_; }
  std::string_view Key() const override { return {}; }
  std::string_view Val() const override { return {}; }
  void Reset() override {}
  Error Close() override { return nullptr; }

 private:
  Error err_;
};

class PlainTx : public FlatTx {
 public:
  explicit PlainTx(TxPtr tx) : tx_(std::move(tx)) {}

  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    if (key.empty()) return errors::Fail(ErrNotFound());
    auto v = tx_->Get(ctx, key);
    if (!v) return errors::Fail(v.error());
    if (!*v) return errors::Fail(ErrNotFound());
    return std::move(**v);
  }
  Result<std::vector<std::optional<std::string>>> GetBatch(
      const Context& ctx, std::span<const std::string> keys) override {
    std::vector<std::optional<std::string>> out(keys.size());
    std::vector<std::string> asked;
    std::vector<size_t> places;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i].empty()) continue;
      asked.push_back(keys[i]);
      places.push_back(i);
    }
    if (asked.empty()) return out;
    auto got = kvtx::GetBatch(ctx, *tx_, asked);
    if (!got) return errors::Fail(got.error());
    for (size_t j = 0; j < places.size(); ++j) out[places[j]] = std::move((*got)[j]);
    return out;
  }
  Error Put(const Context& ctx, std::string_view key, std::string_view value) override {
    if (key.empty()) return ErrEmptyKey();
    return tx_->Set(ctx, key, value);
  }
  Error Del(const Context& ctx, std::string_view key) override {
    if (key.empty()) return ErrEmptyKey();
    return tx_->Delete(ctx, key);
  }
  FlatIteratorPtr Scan(const Context& ctx, std::span<const ScanOption> options) override {
    return NewScanIterator(ctx, *tx_, ScanPrefix(options), nullptr);
  }
  Error Commit(const Context& ctx) override { return tx_->Commit(ctx); }
  Error Close() override {
    tx_->Discard();
    return nullptr;
  }

 protected:
  TxPtr tx_;
};

class BufferedTx final : public PlainTx {
 public:
  BufferedTx(TxPtr tx, WriteBatchTxOps* batch) : PlainTx(std::move(tx)), batch_(batch) {}

  Result<std::string> Get(const Context& ctx, std::string_view key) override {
    if (Error e = Guard(ctx)) return errors::Fail(e);
    if (auto it = pending_.find(std::string(key)); it != pending_.end()) {
      if (it->second.del) return errors::Fail(ErrNotFound());
      return it->second.value;
    }
    return PlainTx::Get(ctx, key);
  }
  Result<std::vector<std::optional<std::string>>> GetBatch(
      const Context& ctx, std::span<const std::string> keys) override {
    if (Error e = Guard(ctx)) return errors::Fail(e);
    std::vector<std::optional<std::string>> out(keys.size());
    std::vector<std::string> rest;
    std::vector<size_t> places;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (auto it = pending_.find(keys[i]); it != pending_.end()) {
        if (!it->second.del) out[i] = it->second.value;
        continue;
      }
      rest.push_back(keys[i]);
      places.push_back(i);
    }
    if (rest.empty()) return out;
    auto got = PlainTx::GetBatch(ctx, rest);
    if (!got) return errors::Fail(got.error());
    for (size_t j = 0; j < places.size(); ++j) out[places[j]] = std::move((*got)[j]);
    return out;
  }
  Error Put(const Context& ctx, std::string_view key, std::string_view value) override {
    return Queue(ctx, key, value, false);
  }
  Error Del(const Context& ctx, std::string_view key) override { return Queue(ctx, key, {}, true); }
  FlatIteratorPtr Scan(const Context& ctx, std::span<const ScanOption> options) override {
    if (Error e = Flush(ctx)) return std::make_unique<BatchErrorIterator>(e);
    return NewScanIterator(ctx, *tx_, ScanPrefix(options),
                           [this](const Context& c) { return Flush(c); });
  }
  Error Commit(const Context& ctx) override {
    if (Error e = Flush(ctx)) return e;
    closed_ = true;
    return tx_->Commit(ctx);
  }
  Error Close() override {
    closed_ = true;
    pending_.clear();
    bytes_ = 0;
    tx_->Discard();
    return nullptr;
  }

 private:
  static int64_t Estimate(std::string_view key, std::string_view value) {
    return static_cast<int64_t>(value.size() + 2 * key.size());
  }

  Error Guard(const Context& ctx) const {
    if (closed_) return ErrDiscarded();
    if (err_) return err_;
    return ctx.Err();
  }

  Error Queue(const Context& ctx, std::string_view key, std::string_view value, bool del) {
    if (key.empty()) return ErrEmptyKey();
    if (Error e = Guard(ctx)) return e;
    int64_t est = Estimate(key, value);
    std::string k(key);
    auto it = pending_.find(k);
    int64_t projected = it != pending_.end()
                            ? bytes_ + est - Estimate(it->second.key, it->second.value)
                            : bytes_ + est + kEntryOverhead;
    if (projected > kMaxPendingBytes ||
        (it == pending_.end() && pending_.size() >= kMaxPendingEntries)) {
      if (Error e = Flush(ctx)) return e;
      it = pending_.end();
    }
    if (est + kEntryOverhead > kMaxPendingBytes) {
      WriteBatchEntry alone{k, std::string(value), del};
      err_ = batch_->ApplyWriteBatch(ctx, {&alone, 1});
      return err_;
    }
    if (it != pending_.end()) {
      bytes_ -= Estimate(it->second.key, it->second.value) + kEntryOverhead;
    }
    pending_[k] = WriteBatchEntry{k, std::string(value), del};
    bytes_ += est + kEntryOverhead;
    return nullptr;
  }

  Error Flush(const Context& ctx) {
    if (Error e = Guard(ctx)) return e;
    if (pending_.empty()) return nullptr;
    std::vector<WriteBatchEntry> batch;
    batch.reserve(pending_.size());
    for (auto& [k, e] : pending_) batch.push_back(std::move(e));
    std::sort(batch.begin(), batch.end(),
              [](const WriteBatchEntry& a, const WriteBatchEntry& b) { return a.key < b.key; });
    err_ = batch_->ApplyWriteBatch(ctx, batch);
    pending_.clear();
    bytes_ = 0;
    return err_;
  }

  WriteBatchTxOps* batch_;
  std::unordered_map<std::string, WriteBatchEntry> pending_;
  int64_t bytes_ = 0;
  Error err_;
  bool closed_ = false;
};

}  // namespace

FlatIteratorPtr NewScanIterator(const Context& ctx, kvtx::Tx& tx, std::string prefix,
                                std::function<Error(const Context&)> before_start) {
  return std::make_unique<ScanIterator>(ctx, tx, std::move(prefix), std::move(before_start));
}

Result<FlatTxPtr> KV::Tx(const Context& ctx, bool write) {
  auto tx = store_->NewTransaction(ctx, write);
  if (!tx) return errors::Fail(tx.error());
  if (write) {
    if (auto* batch = dynamic_cast<WriteBatchTxOps*>(tx->get())) {
      return FlatTxPtr(std::make_unique<BufferedTx>(std::move(*tx), batch));
    }
  }
  return FlatTxPtr(std::make_unique<PlainTx>(std::move(*tx)));
}

Error KV::View(const Context& ctx, const FlatTxFn& fn) {
  auto tx = Tx(ctx, false);
  if (!tx) return tx.error();
  Error e = fn(**tx);
  (void)(*tx)->Close();
  return e;
}

Error KV::Update(const Context& ctx, const FlatTxFn& fn) {
  auto tx = Tx(ctx, true);
  if (!tx) return tx.error();
  Error e = fn(**tx);
  if (!e) e = (*tx)->Commit(ctx);
  (void)(*tx)->Close();
  return e;
}

}  // namespace db::kvtx::quadgraph
