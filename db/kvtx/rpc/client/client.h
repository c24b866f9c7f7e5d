// A remote key-value store served by db/kvtx/rpc/server, used as a local kvtx::Store: every
// transaction runs on one KvtxTransaction stream, every operation of it on a nested stream of its
// own, every iterator on one Iterate stream, and prefix watches on Watch streams.
//
// Failures that arrive as text become errors again: the invalid-snapshot retry class restores
// ErrSnapshotInvalid() (joined with the received text), and a few well-known texts become the
// key-value layer's own error values.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "db/kvtx/kvtx.h"
#include "db/kvtx/rpc/rpc.pb.h"

namespace db::kvtx::rpc::client {

namespace wire = ::kvtx::rpc;

// "kvtx_rpc: remote returned empty transaction id"
const Error& ErrEmptyTransactionID();

// No error for empty text; else an error of the text, joined after ErrSnapshotInvalid() when the
// class says so.
Error RemoteError(const std::string& text, wire::KvtxRetryClass retry_class);

using TxRpcOpener = std::function<Result<std::shared_ptr<wire::VRPCKvtx_KvtxTransactionRpcClient>>(
    const Context& ctx)>;

class Store final : public kvtx::Store, public WatchStore, public BoundedWatchStore {
 public:
  explicit Store(std::shared_ptr<wire::VRPCKvtxClient> client) : client_(std::move(client)) {}

  Result<TxPtr> NewTransaction(const Context& ctx, bool write) override;
  Error WatchPrefix(const Context& ctx, std::string_view prefix, WatchFn fn) override;
  Error WatchPrefixBounded(const Context& ctx, std::string_view prefix, WatchLimits limits,
                           WatchFn fn) override;

 private:
  std::shared_ptr<wire::VRPCKvtxClient> client_;
};

std::shared_ptr<Store> NewStore(std::shared_ptr<wire::VRPCKvtxClient> client);

// Opens the transaction on an open transaction stream: sends the init and reads the ack.
Result<TxPtr> InitTx(const Context& ctx,
                     std::shared_ptr<wire::VRPCKvtx_KvtxTransactionClient> strm,
                     TxRpcOpener opener, bool write);

// The operations of one remote transaction; each runs its own nested call.
class Ops : public TxOps {
 public:
  Ops(std::shared_ptr<wire::VRPCKvtxOpsClient> client, std::shared_ptr<std::atomic<bool>> released)
      : client_(std::move(client)), released_(std::move(released)) {}

  Error Delete(const Context& ctx, std::string_view key) override;
  Result<bool> Exists(const Context& ctx, std::string_view key) override;
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override;
  IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                      bool reverse) override;
  Error ScanPrefix(const Context& ctx, std::string_view prefix, const ScanFn& fn) override;
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix, const ScanKeysFn& fn) override;
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override;
  Result<uint64_t> Size(const Context& ctx) override;

 private:
  Error Scan(const Context& ctx, std::string_view prefix, bool only_keys, const ScanFn& fn);

  std::shared_ptr<wire::VRPCKvtxOpsClient> client_;
  std::shared_ptr<std::atomic<bool>> released_;
};

}  // namespace db::kvtx::rpc::client
