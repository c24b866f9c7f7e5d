#include "db/kvtx/deferred/deferred.h"

#include <mutex>

namespace db::kvtx::deferred {
namespace {

namespace errors = base::errors;

// Held writes merged over an underlying sorted ascending iterator: for equal keys the held entry
// wins, and held deletes hide underlying keys without being delivered.
class MergeIterator final : public Iterator {
 public:
  MergeIterator(IteratorPtr under, const Ops::HeldSet& held, std::string_view prefix)
      : under_(std::move(under)), held_(held), prefix_(prefix) {}

  void Close() override {
    under_->Close();
    held_ = Ops::HeldSet::Cursor(Ops::HeldSet());
    side_ = Side::kNone;
  }
  Error Err() const override { return under_->Err(); }
  std::string_view Key() const override {
    if (!Valid()) return {};
    return side_ == Side::kHeld ? std::string_view(held_.key()) : under_->Key();
  }
  bool Next() override {
    if (!started_) {
      (void)Seek({});
      return Valid();
    }
    switch (side_) {
      case Side::kHeld:
        held_.Next();
        UpdateHeldOK();
        break;
      case Side::kUnder:
        under_->Next();
        break;
      case Side::kNone:
        return false;
    }
    Settle();
    return Valid();
  }
  Error Seek(std::string_view key) override {
    started_ = true;
    if (Error e = under_->Seek(key)) {
      side_ = Side::kNone;
      return e;
    }
    // A key before the prefix starts the held side at the prefix, as it does the underlying one.
    held_.SeekGE(key < std::string_view(prefix_) ? std::string_view(prefix_) : key);
    UpdateHeldOK();
    Settle();
    return under_->Err();
  }
  bool Valid() const override { return side_ != Side::kNone && !under_->Err(); }
  Result<std::string_view> Value() override {
    if (!Valid()) {
      if (Error e = under_->Err()) return errors::Fail(e);
      return std::string_view();
    }
    if (side_ == Side::kHeld) return std::string_view(held_.value().value);
    return under_->Value();
  }

 private:
  enum class Side { kNone, kHeld, kUnder };

  void UpdateHeldOK() { held_ok_ = held_.Valid() && HasPrefix(held_.key(), prefix_); }

  void Settle() {
    for (;;) {
      bool under_valid = under_->Valid();
      if (under_->Err()) {
        side_ = Side::kNone;
        return;
      }
      if (!held_ok_) {
        side_ = under_valid ? Side::kUnder : Side::kNone;
        return;
      }
      int cmp = under_valid ? held_.key().compare(under_->Key()) : -1;
      if (cmp > 0) {
        side_ = Side::kUnder;
        return;
      }
      if (cmp == 0) under_->Next();  // the held entry shadows it
      if (!held_.value().del) {
        side_ = Side::kHeld;
        return;
      }
      held_.Next();
      UpdateHeldOK();
    }
  }

  IteratorPtr under_;
  Ops::HeldSet::Cursor held_;
  std::string prefix_;
  bool held_ok_ = false;
  bool started_ = false;
  Side side_ = Side::kNone;
};

}  // namespace

Ops::Ops(TxOps* underlying, WriteBatchTxOps* batch, int max_entries, int64_t max_bytes)
    : underlying_(underlying),
      batch_(batch),
      prefetch_(dynamic_cast<WriteBatchPrefetcher*>(batch)),
      max_entries_(max_entries < 1 ? kDefaultMaxEntries : max_entries),
      max_bytes_(max_bytes < 1 ? kDefaultMaxBytes : max_bytes) {}

Error Ops::ApplyWriteBatch(const Context& ctx, std::span<const WriteBatchEntry> entries) {
  for (const auto& e : entries) {
    if (e.key.empty()) return ErrEmptyKey();
  }
  if (prefetch_) {
    std::vector<std::string> keys;
    keys.reserve(entries.size());
    for (const auto& e : entries) keys.push_back(e.key);
    (void)prefetch_->PrefetchWriteBatch(ctx, keys);  // only a hint
  }
  std::unique_lock lk(mu_);
  if (err_) return err_;
  for (const auto& e : entries) {
    if (const Entry* old = held_.Find(e.key)) {
      held_bytes_ -= static_cast<int64_t>(e.key.size() + old->value.size());
    }
    held_bytes_ += static_cast<int64_t>(e.key.size() + e.value.size());
    held_.Set(e.key, Entry{e.value, e.del});
  }
  if (held_.Size() >= max_entries_ || held_bytes_ >= max_bytes_) return FlushLocked(ctx);
  return nullptr;
}

Error Ops::Set(const Context& ctx, std::string_view key, std::string_view value) {
  if (key.empty()) return ErrEmptyKey();
  WriteBatchEntry e{std::string(key), std::string(value), false};
  return ApplyWriteBatch(ctx, {&e, 1});
}

Error Ops::Delete(const Context& ctx, std::string_view key) {
  if (key.empty()) return ErrEmptyKey();
  WriteBatchEntry e{std::string(key), {}, true};
  return ApplyWriteBatch(ctx, {&e, 1});
}

Error Ops::FlushLocked(const Context& ctx) {
  if (err_) return err_;
  if (held_.Empty()) return nullptr;
  std::vector<WriteBatchEntry> batch;
  batch.reserve(held_.Size());
  held_.ForEach([&](const std::string& k, const Entry& e) {
    batch.push_back({k, e.del ? std::string() : e.value, e.del});
  });
  if (Error e = batch_->ApplyWriteBatch(ctx, batch)) {
    err_ = e;
    return e;
  }
  held_.Clear();
  held_bytes_ = 0;
  return nullptr;
}

Error Ops::Flush(const Context& ctx) {
  std::unique_lock lk(mu_);
  return FlushLocked(ctx);
}

size_t Ops::Held() const {
  std::shared_lock lk(mu_);
  return held_.Size();
}

std::optional<Ops::Entry> Ops::Lookup(std::string_view key, Error& err) const {
  std::shared_lock lk(mu_);
  err = err_;
  if (err) return std::nullopt;
  const Entry* e = held_.Find(key);
  if (!e) return std::nullopt;
  return *e;
}

Result<std::optional<std::string>> Ops::Get(const Context& ctx, std::string_view key) {
  if (key.empty()) return errors::Fail(ErrEmptyKey());
  Error err;
  auto held = Lookup(key, err);
  if (err) return errors::Fail(err);
  if (held) {
    if (held->del) return std::optional<std::string>();
    return std::optional<std::string>(std::move(held->value));
  }
  return underlying_->Get(ctx, key);
}

Result<bool> Ops::Exists(const Context& ctx, std::string_view key) {
  if (key.empty()) return errors::Fail(ErrEmptyKey());
  Error err;
  auto held = Lookup(key, err);
  if (err) return errors::Fail(err);
  if (held) return !held->del;
  return underlying_->Exists(ctx, key);
}

Result<std::vector<std::optional<std::string>>> Ops::GetBatch(const Context& ctx,
                                                              std::span<const std::string> keys) {
  std::vector<std::optional<std::string>> out(keys.size());
  std::vector<size_t> missing;
  std::vector<std::string> missing_keys;
  {
    std::shared_lock lk(mu_);
    for (size_t i = 0; i < keys.size(); ++i) {
      if (err_) return errors::Fail(err_);
      if (keys[i].empty()) return errors::Fail(ErrEmptyKey());
      if (const Entry* e = held_.Find(keys[i])) {
        if (!e->del) out[i] = e->value;
      } else {
        missing.push_back(i);
        missing_keys.push_back(keys[i]);
      }
    }
  }
  if (missing.empty()) return out;
  auto got = kvtx::GetBatch(ctx, *underlying_, missing_keys);
  if (!got) return errors::Fail(got.error());
  for (size_t j = 0; j < missing.size(); ++j) out[missing[j]] = std::move((*got)[j]);
  return out;
}

Result<uint64_t> Ops::Size(const Context& ctx) {
  if (Error e = Flush(ctx)) return errors::Fail(e);
  return underlying_->Size(ctx);
}

IteratorPtr Ops::Iterate(const Context& ctx, std::string_view prefix, bool sort, bool reverse) {
  std::unique_lock lk(mu_);
  if (err_) return NewErrIterator(err_);
  if (!held_.Empty() && sort && !reverse) {
    HeldSet snap = held_;
    lk.unlock();
    return std::make_unique<MergeIterator>(underlying_->Iterate(ctx, prefix, true, false), snap,
                                           prefix);
  }
  Error err = FlushLocked(ctx);
  lk.unlock();
  if (err) return NewErrIterator(err);
  return underlying_->Iterate(ctx, prefix, sort, reverse);
}

template <class Fn>
Error Ops::Scan(const Context& ctx, std::string_view prefix, bool values, Fn&& fn) {
  auto it = Iterate(ctx, prefix, true, false);
  while (it->Next()) {
    std::string_view v;
    if (values) {
      auto got = it->Value();
      if (!got) return got.error();
      v = *got;
    }
    if (Error e = fn(it->Key(), v)) return e;
  }
  return it->Err();
}

Error Ops::ScanPrefix(const Context& ctx, std::string_view prefix, const ScanFn& fn) {
  {
    std::shared_lock lk(mu_);
    if (held_.Empty()) {
      lk.unlock();
      return underlying_->ScanPrefix(ctx, prefix, fn);
    }
  }
  return Scan(ctx, prefix, true, fn);
}

Error Ops::ScanPrefixKeys(const Context& ctx, std::string_view prefix, const ScanKeysFn& fn) {
  {
    std::shared_lock lk(mu_);
    if (held_.Empty()) {
      lk.unlock();
      return underlying_->ScanPrefixKeys(ctx, prefix, fn);
    }
  }
  return Scan(ctx, prefix, false, [&](std::string_view k, std::string_view) { return fn(k); });
}

}  // namespace db::kvtx::deferred
