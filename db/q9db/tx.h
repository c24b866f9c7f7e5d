// The database transaction: a fixed snapshot, buffered writes in an ordered tree of changes, and
// for optimistic writers the read set validated against recent commits at commit time.
#pragma once

#include "db/q9db/db.h"

namespace db::q9db {

class Tx final : public kvtx::Tx,
                 public kvtx::OrderedCommitTx,
                 public kvtx::AtCommitTxOps,
                 public kvtx::BatchTxOps,
                 public kvtx::PrefetchTxOps {
 public:
  Tx(DB* db, StatePtr st, int stripe, bool write, bool optimistic, bool locked);
  // A locked write transaction that takes the writer lock, with priority prio, at its first read.
  Tx(DB* db, int64_t prio);
  ~Tx() override;

  Error Delete(const Context& ctx, std::string_view key) override;
  Result<bool> Exists(const Context& ctx, std::string_view key) override;
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override;
  kvtx::IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                            bool reverse) override;
  Error ScanPrefix(const Context& ctx, std::string_view prefix, const kvtx::ScanFn& fn) override;
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix,
                       const kvtx::ScanKeysFn& fn) override;
  Error ScanPrefixLens(const Context& ctx, std::string_view prefix,
                       const std::function<Error(std::string_view, size_t)>& fn);
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override;
  Result<uint64_t> Size(const Context& ctx) override;
  Error Commit(const Context& ctx) override { return CommitAs(ctx, false); }
  Error CommitOrdered(const Context& ctx) override { return CommitAs(ctx, true); }
  void Discard() override;
  Error AtCommit(const Context& ctx, kvtx::AtCommitFn fn) override;
  Result<std::vector<std::optional<std::string>>> GetBatch(
      const Context& ctx, std::span<const std::string> keys) override;
  Error Prefetch(const Context& ctx, std::span<const std::string> keys) override;
  bool Stale();

 private:
  Error CommitAs(const Context& ctx, bool ordered);
  Error CommitGrouped(const Context& ctx, bool ordered);
  // Takes the writer lock of a locked transaction that has not read yet, and its snapshot.
  Error Hold(const Context& ctx);
  Error ValidateAndLock(const Context& ctx);
  Error Put(std::string_view key, TEntry e);
  // scan keeps the pages it reads from displacing the page cache.
  std::unique_ptr<Iterator> MakeIterator(const Context& ctx, std::string_view prefix, bool reverse,
                                         bool scan);
  void ReleaseSnapshot();

  DB* db_;
  StatePtr st_;
  int stripe_;
  std::optional<Changes> changes_;
  std::optional<ReadSet> reads_;
  std::vector<kvtx::AtCommitFn> at_commit_;
  bool done_ = false;
  bool locked_ = false;  // holds the writer lock
  bool write_ = false;   // holds a writer admission
  // A locked transaction that has not read anything yet: it holds no lock and no snapshot, and
  // if it only writes, its commit joins a group.
  bool lazy_ = false;
  int64_t lock_prio_ = 0;
};

}  // namespace db::q9db
