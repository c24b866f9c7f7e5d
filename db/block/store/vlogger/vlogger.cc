#include "db/block/store/vlogger/vlogger.h"

#include <chrono>

#include "base/log/duration.h"

namespace db::block::store::vlogger {

namespace {

using Clock = std::chrono::steady_clock;

std::string Dur(Clock::time_point start) {
  return base::log::FormatDuration(
      std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start));
}

std::string ErrText(const Error& err) { return err ? err.Message() : "<nil>"; }

template <class T>
Error ErrOf(const Result<T>& r) {
  return r ? Error() : r.error();
}

}  // namespace

std::shared_ptr<VLoggerStore> NewVLoggerStore(base::log::Logger le, NamedStorePtr st) {
  return std::make_shared<VLoggerStore>(std::move(le), std::move(st));
}

Result<ReadOperation> VLoggerStore::BeginReadOperation(const Context& ctx) {
  auto op = st_->BeginReadOperation(ctx);
  if (!op) return op;
  auto named = std::dynamic_pointer_cast<Store>(op->store);
  if (!named) named = NewStore(st_->GetID(), std::move(op->store));
  return ReadOperation{NewVLoggerStore(le_, std::move(named)), std::move(op->release)};
}

Result<std::optional<std::string>> VLoggerStore::GetBlock(const Context& ctx, const BlockRef& ref) {
  auto start = Clock::now();
  auto got = st_->GetBlock(ctx, ref);
  const bool found = got && *got;
  le_.Debugf("GetBlock({}) => dur({}) data({}) found({}) err({})", MarshalString(&ref), Dur(start),
             found ? (*got)->size() : 0, found, ErrText(ErrOf(got)));
  return got;
}

Result<bool> VLoggerStore::GetBlockExists(const Context& ctx, const BlockRef& ref) {
  auto start = Clock::now();
  auto got = st_->GetBlockExists(ctx, ref);
  le_.Debugf("GetBlockExists({}) => dur({}) found({}) err({})", MarshalString(&ref), Dur(start),
             got && *got, ErrText(ErrOf(got)));
  return got;
}

Result<std::vector<bool>> VLoggerStore::GetBlockExistsBatch(const Context& ctx,
                                                            std::span<const BlockRef> refs) {
  auto start = Clock::now();
  auto got = st_->GetBlockExistsBatch(ctx, refs);
  le_.Debugf("GetBlockExistsBatch(len({})) => dur({}) err({})", refs.size(), Dur(start),
             ErrText(ErrOf(got)));
  return got;
}

Result<std::optional<StoredBlock>> VLoggerStore::GetStoredBlock(const Context& ctx,
                                                                const BlockRef& ref) {
  auto start = Clock::now();
  auto got = st_->GetStoredBlock(ctx, ref);
  const StoredBlock* b = got && *got ? &**got : nullptr;
  le_.Debugf("GetStoredBlock({}) => dur({}) data({}) refs({}) refs-known({}) found({}) err({})",
             MarshalString(&ref), Dur(start), b ? b->Data.size() : 0, b ? b->Refs.size() : 0,
             b && b->RefsKnown, b != nullptr, ErrText(ErrOf(got)));
  return got;
}

Result<PutResult> VLoggerStore::PutBlock(const Context& ctx, std::string_view data,
                                         const PutOpts* opts) {
  auto start = Clock::now();
  auto got = st_->PutBlock(ctx, data, opts);
  le_.Debugf("PutBlock(len({})) => dur({}) ref({}) existed({}) err({})", data.size(), Dur(start),
             got ? MarshalString(&got->ref) : std::string(), got && got->existed,
             ErrText(ErrOf(got)));
  return got;
}

Result<std::vector<bool>> VLoggerStore::PutBlockBatch(const Context& ctx,
                                                      std::span<const PutBatchEntry> entries) {
  auto start = Clock::now();
  auto got = st_->PutBlockBatch(ctx, entries);
  le_.Debugf("PutBlockBatch(len({})) => dur({}) err({})", entries.size(), Dur(start),
             ErrText(ErrOf(got)));
  return got;
}

Error VLoggerStore::RmBlock(const Context& ctx, const BlockRef& ref) {
  auto start = Clock::now();
  Error err = st_->RmBlock(ctx, ref);
  le_.Debugf("RmBlock({}) => dur({}) err({})", MarshalString(&ref), Dur(start), ErrText(err));
  return err;
}

Result<std::optional<BlockStat>> VLoggerStore::StatBlock(const Context& ctx, const BlockRef& ref) {
  auto start = Clock::now();
  auto got = st_->StatBlock(ctx, ref);
  const BlockStat* s = got && *got ? &**got : nullptr;
  le_.Debugf("StatBlock({}) => dur({}) size({}) found({}) err({})", MarshalString(&ref), Dur(start),
             s ? s->Size : 0, s != nullptr, ErrText(ErrOf(got)));
  return got;
}

StorePtr VLoggerStore::WrapStage(StorePtr view) const {
  return NewVLoggerStore(le_, NewStore(st_->GetID(), std::move(view)));
}

}  // namespace db::block::store::vlogger
