// Serves a local key-value store over stream RPC: the store service kvtx.rpc.Kvtx, which opens
// transactions, carries the nested operation streams of each open transaction and watches key
// prefixes, and one kvtx.rpc.KvtxOps service per open transaction.
//
// Every call may come from a hostile process. A transaction belongs to the caller whose stream
// opened it: callers are told apart by the value that WithCaller put into the contexts of their
// calls (the connection's serving context), and a nested stream of another caller that names the
// transaction's id is refused as if the transaction had ended. Each caller holds at most
// Limits::max_open_txs open transactions, of them at most Limits::max_write_txs write
// transactions, and at most Limits::max_watches watches; past a bound the opening is refused with
// one of the Err*Limit errors below.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "db/kvtx/kvtx.h"
#include "db/kvtx/rpc/rpc.pb.h"
#include "rpc/rpcstream/rpcstream.h"

namespace db::kvtx::rpc::server {

namespace wire = ::kvtx::rpc;

// "kvtx_rpc: too many open transactions for this caller"
const Error& ErrTxLimit();
// "kvtx_rpc: too many write transactions for this caller"
const Error& ErrWriteTxLimit();
// "kvtx_rpc: too many watches for this caller"
const Error& ErrWatchLimit();
// "expected commit or discard but got neither"
const Error& ErrExpectedCommitOrDiscard();
// "init sent multiple times"
const Error& ErrInitTwice();
// "iterate returned nil iterator"
const Error& ErrNilIterator();

// Marks the calls served under ctx as those of one caller.
Context WithCaller(const Context& ctx, std::string caller_id);
// The caller named by WithCaller, empty when none was.
std::string CallerOf(const Context& ctx);

// The retry class that travels beside err's text.
wire::KvtxRetryClass RetryClassForError(const Error& err);

struct Limits {
  size_t max_open_txs = 64;
  size_t max_write_txs = 4;
  size_t max_watches = 16;
};

class TxHandle;

// The kvtx.rpc.Kvtx service over one local store.
class Store final : public wire::VRPCKvtxServer, public std::enable_shared_from_this<Store> {
 public:
  Store(std::shared_ptr<kvtx::Store> store, Limits limits);
  ~Store() override;

  Error KvtxTransaction(const std::shared_ptr<wire::VRPCKvtx_KvtxTransactionStream>& strm) override;
  Error KvtxTransactionRpc(
      const std::shared_ptr<wire::VRPCKvtx_KvtxTransactionRpcStream>& strm) override;
  Error Watch(const wire::KvtxWatchRequest& in,
              const std::shared_ptr<wire::VRPCKvtx_WatchStream>& strm) override;

  // The lookup of the nested operation streams: the operations of the transaction named by the
  // component id, when it is open and belongs to the caller of ctx.
  ::rpc::rpcstream::InvokerLookup GetKvtxOpsMux(const Context& ctx,
                                                const std::string& component_id);

  // Open transactions (tests).
  size_t OpenTransactions();

 private:
  struct CallerCounts {
    size_t open = 0;
    size_t write = 0;
    size_t watches = 0;
  };
  Error Reserve(const std::string& caller, bool write);
  void Unreserve(const std::string& caller, bool write);
  std::shared_ptr<TxHandle> Take(const std::string& id);

  std::shared_ptr<kvtx::Store> store_;
  const Limits limits_;
  std::atomic<uint32_t> id_counter_{0};
  std::shared_mutex rmtx_;
  std::map<std::string, std::shared_ptr<TxHandle>> txs_;
  std::mutex counts_mu_;
  std::map<std::string, CallerCounts> counts_;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<kvtx::Store> store, Limits limits = {});

// The kvtx.rpc.KvtxOps service over the operations of one transaction.
class Ops final : public wire::VRPCKvtxOpsServer {
 public:
  explicit Ops(std::shared_ptr<TxOps> ops) : ops_(std::move(ops)) {}

  Result<wire::KvtxDeleteKeyResponse> DeleteKey(const Context& ctx,
                                                const wire::KvtxDeleteKeyRequest& in) override;
  Error Iterate(const std::shared_ptr<wire::VRPCKvtxOps_IterateStream>& strm) override;
  Result<wire::KeyCountResponse> KeyCount(const Context& ctx,
                                          const wire::KeyCountRequest& in) override;
  Result<wire::KvtxKeyDataResponse> KeyData(const Context& ctx,
                                            const wire::KvtxKeyRequest& in) override;
  Result<wire::KvtxKeyExistsResponse> KeyExists(const Context& ctx,
                                                const wire::KvtxKeyRequest& in) override;
  Error ScanPrefix(const wire::KvtxScanPrefixRequest& in,
                   const std::shared_ptr<wire::VRPCKvtxOps_ScanPrefixStream>& strm) override;
  Result<wire::KvtxSetKeyResponse> SetKey(const Context& ctx,
                                          const wire::KvtxSetKeyRequest& in) override;

 private:
  std::shared_ptr<TxOps> ops_;
};

}  // namespace db::kvtx::rpc::server
