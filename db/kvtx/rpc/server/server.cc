#include "db/kvtx/rpc/server/server.h"

#include <utility>
#include <vector>

#include "base/wait/wait.h"

namespace db::kvtx::rpc::server {

namespace errors = base::errors;
namespace vrpc = ::rpc::vrpc;
namespace rpcstream = ::rpc::rpcstream;

const Error& ErrTxLimit() {
  static const Error e = errors::New("kvtx_rpc: too many open transactions for this caller");
  return e;
}
const Error& ErrWriteTxLimit() {
  static const Error e = errors::New("kvtx_rpc: too many write transactions for this caller");
  return e;
}
const Error& ErrWatchLimit() {
  static const Error e = errors::New("kvtx_rpc: too many watches for this caller");
  return e;
}
const Error& ErrExpectedCommitOrDiscard() {
  static const Error e = errors::New("expected commit or discard but got neither");
  return e;
}
const Error& ErrInitTwice() {
  static const Error e = errors::New("init sent multiple times");
  return e;
}
const Error& ErrNilIterator() {
  static const Error e = errors::New("iterate returned nil iterator");
  return e;
}

namespace {

const base::context::Key<std::string> kKvtxRpcCaller("kvtx-rpc-caller");

// Runs a function when the scope ends.
class KvtxServerScopeExit {
 public:
  explicit KvtxServerScopeExit(std::function<void()> fn) : fn_(std::move(fn)) {}
  ~KvtxServerScopeExit() {
    if (fn_) fn_();
  }
  KvtxServerScopeExit(const KvtxServerScopeExit&) = delete;
  KvtxServerScopeExit& operator=(const KvtxServerScopeExit&) = delete;

 private:
  std::function<void()> fn_;
};

// A call stream whose context can be cancelled on its own: the context the operations of one
// nested call run under.
class CancellableStream final : public vrpc::StreamWrapper {
 public:
  CancellableStream(std::shared_ptr<vrpc::Stream> s, base::context::Context ctx)
      : StreamWrapper(std::move(s)), ctx_(std::move(ctx)) {}
  const base::context::Context& Context() const override { return ctx_; }

 private:
  base::context::Context ctx_;
};

wire::KvtxTransactionResponse AckResponse(const Error& err, std::string id) {
  wire::KvtxTransactionAck ack;
  if (err) {
    ack.error = err.Message();
    ack.retry_class = RetryClassForError(err);
  }
  ack.transaction_id = std::move(id);
  wire::KvtxTransactionResponse r;
  r.body = wire::KvtxTransactionResponse_Ack{std::move(ack)};
  return r;
}

}  // namespace

Context WithCaller(const Context& ctx, std::string caller_id) {
  return base::context::WithValue(ctx, kKvtxRpcCaller, std::move(caller_id));
}

std::string CallerOf(const Context& ctx) {
  const std::string* c = ctx.Value(kKvtxRpcCaller);
  return c ? *c : std::string();
}

wire::KvtxRetryClass RetryClassForError(const Error& err) {
  if (err && errors::Is(err, ErrSnapshotInvalid())) return wire::KVTX_RETRY_CLASS_INVALID_SNAPSHOT;
  return wire::KVTX_RETRY_CLASS_UNSPECIFIED;
}

// One open transaction: the mux of its operations and the nested calls that use it.
class TxHandle : public std::enable_shared_from_this<TxHandle> {
 public:
  TxHandle(std::shared_ptr<vrpc::Mux> mux, std::string caller)
      : mux_(std::move(mux)), caller_(std::move(caller)), idle_(base::wait::WaitCh::Make()) {}

  const std::string& caller() const { return caller_; }

  // Admits one nested call; refused once the transaction is ending.
  rpcstream::InvokerLookup Acquire() {
    uint64_t n;
    {
      std::lock_guard lock(mtx_);
      if (closing_) return {nullptr, nullptr, ErrDiscarded()};
      n = next_++;
      active_[n] = Slot{};
    }
    auto self = shared_from_this();
    return {std::make_shared<vrpc::InvokerFunc>(
                [self, n](std::string_view service_id, std::string_view method_id,
                          const std::shared_ptr<vrpc::Stream>& strm) {
                  return self->Invoke(n, service_id, method_id, strm);
                }),
            [self, n] { self->Release(n); }, nullptr};
  }

  // Ends admission, cancels every admitted nested call and waits until each has released.
  void CloseOps() {
    std::vector<std::function<void()>> cancels;
    base::wait::WaitCh wait_for;
    {
      std::lock_guard lock(mtx_);
      if (closing_) {
        wait_for = idle_;
      } else {
        closing_ = true;
        for (auto& [n, slot] : active_) {
          slot.cancelled = true;
          if (slot.cancel) cancels.push_back(slot.cancel);
        }
        if (active_.empty() && !idle_.IsNull()) {
          idle_.Close();
          idle_ = base::wait::WaitCh();
        } else {
          wait_for = idle_;
        }
      }
    }
    for (auto& c : cancels) c();
    if (!wait_for.IsNull()) wait_for.Wait();
  }

 private:
  struct Slot {
    std::function<void()> cancel;
    bool cancelled = false;
  };

  vrpc::InvokeResult Invoke(uint64_t n, std::string_view service_id, std::string_view method_id,
                            const std::shared_ptr<vrpc::Stream>& strm) {
    auto [ctx, cancel] = base::context::WithCancel(strm->Context());
    std::function<void()> stop = [cancel, strm] {
      cancel();
      strm->Close();
    };
    bool cancelled_already = false;
    {
      std::lock_guard lock(mtx_);
      auto it = active_.find(n);
      if (it == active_.end() || it->second.cancelled) {
        cancelled_already = true;
      } else {
        it->second.cancel = stop;
      }
    }
    if (cancelled_already) stop();
    return mux_->InvokeMethod(service_id, method_id,
                              std::make_shared<CancellableStream>(strm, ctx));
  }

  void Release(uint64_t n) {
    std::lock_guard lock(mtx_);
    active_.erase(n);
    if (closing_ && active_.empty() && !idle_.IsNull()) {
      idle_.Close();
      idle_ = base::wait::WaitCh();
    }
  }

  std::shared_ptr<vrpc::Mux> mux_;
  const std::string caller_;
  std::mutex mtx_;
  bool closing_ = false;
  std::map<uint64_t, Slot> active_;
  uint64_t next_ = 0;
  base::wait::WaitCh idle_;
};

Store::Store(std::shared_ptr<kvtx::Store> store, Limits limits)
    : store_(std::move(store)), limits_(limits) {}

Store::~Store() = default;

std::shared_ptr<Store> NewStore(std::shared_ptr<kvtx::Store> store, Limits limits) {
  return std::make_shared<Store>(std::move(store), limits);
}

size_t Store::OpenTransactions() {
  std::shared_lock lock(rmtx_);
  return txs_.size();
}

Error Store::Reserve(const std::string& caller, bool write) {
  std::lock_guard lock(counts_mu_);
  CallerCounts& c = counts_[caller];
  Error err;
  if (c.open >= limits_.max_open_txs) {
    err = ErrTxLimit();
  } else if (write && c.write >= limits_.max_write_txs) {
    err = ErrWriteTxLimit();
  } else {
    ++c.open;
    if (write) ++c.write;
  }
  if (err && c.open == 0 && c.watches == 0) counts_.erase(caller);
  return err;
}

void Store::Unreserve(const std::string& caller, bool write) {
  std::lock_guard lock(counts_mu_);
  CallerCounts& c = counts_[caller];
  --c.open;
  if (write) --c.write;
  if (c.open == 0 && c.watches == 0) counts_.erase(caller);
}

std::shared_ptr<TxHandle> Store::Take(const std::string& id) {
  std::unique_lock lock(rmtx_);
  auto it = txs_.find(id);
  if (it == txs_.end()) return nullptr;
  auto h = std::move(it->second);
  txs_.erase(it);
  return h;
}

Error Store::KvtxTransaction(const std::shared_ptr<wire::VRPCKvtx_KvtxTransactionStream>& strm) {
  auto first = strm->Recv();
  if (!first) return first.error();
  // A first message of another kind opens a read-only transaction.
  const bool write = first->GetInit().write;
  const Context& ctx = strm->Context();
  const std::string caller = CallerOf(ctx);

  if (Error err = Reserve(caller, write)) return strm->Send(AckResponse(err, ""));
  // The place is given back before the answer that ends the transaction goes out, so that a
  // caller may open its next transaction as soon as it has the answer.
  bool reserved = true;
  auto unreserve_once = [&] {
    if (reserved) Unreserve(caller, write);
    reserved = false;
  };
  KvtxServerScopeExit unreserve(unreserve_once);

  auto opened = store_->NewTransaction(ctx, write);
  if (!opened) {
    unreserve_once();
    return strm->Send(AckResponse(opened.error(), ""));
  }
  std::shared_ptr<Tx> tx(std::move(*opened));

  const std::string id = "tx/" + std::to_string(id_counter_.fetch_add(1));
  auto mux = vrpc::NewMux();
  if (Error err = wire::VRPCRegisterKvtxOps(*mux, std::make_shared<Ops>(tx))) {
    tx->Discard();
    return err;
  }
  auto handle = std::make_shared<TxHandle>(std::move(mux), caller);
  {
    std::unique_lock lock(rmtx_);
    txs_[id] = handle;
  }
  KvtxServerScopeExit cleanup([&] {
    if (auto h = Take(id)) h->CloseOps();
    tx->Discard();
  });

  if (Error err = strm->Send(AckResponse(nullptr, id))) return err;

  auto second = strm->Recv();
  if (!second) return second.error();
  const bool commit = second->GetCommit();
  const bool discard = second->GetDiscard();
  if (!commit && !discard) return ErrExpectedCommitOrDiscard();

  if (auto h = Take(id)) h->CloseOps();
  wire::KvtxTransactionComplete done;
  if (commit) {
    Error err = tx->Commit(ctx);
    if (err) {
      done.error = err.Message();
      done.retry_class = RetryClassForError(err);
      done.discarded = true;
    } else {
      done.committed = true;
    }
  } else {
    tx->Discard();
    done.discarded = true;
  }
  tx->Discard();
  unreserve_once();
  wire::KvtxTransactionResponse r;
  r.body = wire::KvtxTransactionResponse_Complete{std::move(done)};
  return strm->Send(r);
}

Error Store::KvtxTransactionRpc(
    const std::shared_ptr<wire::VRPCKvtx_KvtxTransactionRpcStream>& strm) {
  auto self = shared_from_this();
  return rpcstream::HandleRpcStream(
      rpcstream::NewRpcStream(strm->stream),
      [self](const Context& ctx, const std::string& id) { return self->GetKvtxOpsMux(ctx, id); });
}

rpcstream::InvokerLookup Store::GetKvtxOpsMux(const Context& ctx,
                                              const std::string& component_id) {
  std::shared_ptr<TxHandle> h;
  {
    std::shared_lock lock(rmtx_);
    auto it = txs_.find(component_id);
    if (it != txs_.end()) h = it->second;
  }
  // Another caller's transaction is answered as one that does not exist.
  if (!h || h->caller() != CallerOf(ctx)) return {nullptr, nullptr, ErrDiscarded()};
  return h->Acquire();
}

namespace {

Error SendWatchSnapshot(wire::VRPCKvtx_WatchStream& strm, bool only_keys,
                        std::span<const WatchEntry> entries) {
  wire::KvtxWatchResponse r;
  r.entries.reserve(entries.size());
  for (const WatchEntry& e : entries) {
    auto& out = r.entries.emplace_back().emplace();
    out.key = e.key;
    if (!only_keys) out.value = e.value;
  }
  return strm.Send(r);
}

Error SendWatchFailure(wire::VRPCKvtx_WatchStream& strm, const Error& err, bool limit) {
  wire::KvtxWatchResponse r;
  r.error = err.Message();
  r.limit_exceeded = limit;
  return strm.Send(r);
}

}  // namespace

Error Store::Watch(const wire::KvtxWatchRequest& in,
                   const std::shared_ptr<wire::VRPCKvtx_WatchStream>& strm) {
  const Context& ctx = strm->Context();
  const std::string caller = CallerOf(ctx);
  {
    std::lock_guard lock(counts_mu_);
    CallerCounts& c = counts_[caller];
    if (c.watches >= limits_.max_watches) {
      if (c.open == 0 && c.watches == 0) counts_.erase(caller);
      return SendWatchFailure(*strm, ErrWatchLimit(), false);
    }
    ++c.watches;
  }
  KvtxServerScopeExit unreserve([&] {
    std::lock_guard lock(counts_mu_);
    CallerCounts& c = counts_[caller];
    --c.watches;
    if (c.open == 0 && c.watches == 0) counts_.erase(caller);
  });

  const bool only_keys = in.only_keys;
  WatchFn fn = [&strm, only_keys](std::span<const WatchEntry> entries) {
    return SendWatchSnapshot(*strm, only_keys, entries);
  };
  if (in.max_records != 0 || in.max_bytes != 0) {
    auto* bounded = dynamic_cast<BoundedWatchStore*>(store_.get());
    if (!bounded) return SendWatchFailure(*strm, ErrWatchUnsupported(), false);
    Error err =
        bounded->WatchPrefixBounded(ctx, in.prefix, WatchLimits{in.max_records, in.max_bytes}, fn);
    if (err && errors::Is(err, ErrWatchLimits())) return SendWatchFailure(*strm, err, true);
    return err;
  }
  auto* plain = dynamic_cast<WatchStore*>(store_.get());
  if (!plain) return SendWatchFailure(*strm, ErrWatchUnsupported(), false);
  return plain->WatchPrefix(ctx, in.prefix, fn);
}

// ---- Operations of one transaction ----

Result<wire::KeyCountResponse> Ops::KeyCount(const Context& ctx, const wire::KeyCountRequest& in) {
  wire::KeyCountResponse r;
  auto n = ops_->Size(ctx);
  if (!n) {
    if (!in.accept_retry_class) return errors::Fail(n.error());
    r.error = n.error().Message();
    r.retry_class = RetryClassForError(n.error());
    return r;
  }
  r.key_count = *n;
  return r;
}

Result<wire::KvtxKeyDataResponse> Ops::KeyData(const Context& ctx, const wire::KvtxKeyRequest& in) {
  wire::KvtxKeyDataResponse r;
  auto v = ops_->Get(ctx, in.key);
  if (!v) {
    r.error = v.error().Message();
    r.retry_class = RetryClassForError(v.error());
  } else if (*v) {
    r.found = true;
    r.data = std::move(**v);
  }
  return r;
}

Result<wire::KvtxKeyExistsResponse> Ops::KeyExists(const Context& ctx,
                                                   const wire::KvtxKeyRequest& in) {
  wire::KvtxKeyExistsResponse r;
  auto found = ops_->Exists(ctx, in.key);
  if (!found) {
    r.error = found.error().Message();
    r.retry_class = RetryClassForError(found.error());
  } else {
    r.found = *found;
  }
  return r;
}

Result<wire::KvtxSetKeyResponse> Ops::SetKey(const Context& ctx, const wire::KvtxSetKeyRequest& in) {
  wire::KvtxSetKeyResponse r;
  if (Error err = ops_->Set(ctx, in.key, in.value)) {
    r.error = err.Message();
    r.retry_class = RetryClassForError(err);
  }
  return r;
}

Result<wire::KvtxDeleteKeyResponse> Ops::DeleteKey(const Context& ctx,
                                                   const wire::KvtxDeleteKeyRequest& in) {
  wire::KvtxDeleteKeyResponse r;
  if (Error err = ops_->Delete(ctx, in.key)) {
    r.error = err.Message();
    r.retry_class = RetryClassForError(err);
  }
  return r;
}

Error Ops::ScanPrefix(const wire::KvtxScanPrefixRequest& in,
                      const std::shared_ptr<wire::VRPCKvtxOps_ScanPrefixStream>& strm) {
  const Context& ctx = strm->Context();
  Error err;
  if (in.only_keys) {
    err = ops_->ScanPrefixKeys(ctx, in.prefix, [&](std::string_view key) {
      wire::KvtxScanPrefixResponse r;
      r.key = key;
      return strm->Send(r);
    });
  } else {
    err = ops_->ScanPrefix(ctx, in.prefix, [&](std::string_view key, std::string_view value) {
      wire::KvtxScanPrefixResponse r;
      r.key = key;
      r.value = value;
      return strm->Send(r);
    });
  }
  if (!err) return nullptr;
  wire::KvtxScanPrefixResponse last;
  last.error = err.Message();
  last.retry_class = RetryClassForError(err);
  return strm->Send(last);
}

namespace {

wire::KvtxIterateResponse ReqError(const Error& err) {
  wire::KvtxIterateResponse r;
  r.body = wire::KvtxIterateResponse_ReqError{err.Message()};
  r.retry_class = RetryClassForError(err);
  return r;
}

wire::KvtxIterateResponse StatusOf(const Iterator& it, bool valid) {
  wire::KvtxIterateStatus st;
  st.valid = valid;
  st.key = it.Key();
  if (Error err = it.Err()) {
    st.error = err.Message();
    st.retry_class = RetryClassForError(err);
  }
  wire::KvtxIterateResponse r;
  r.body = wire::KvtxIterateResponse_Status{std::move(st)};
  return r;
}

}  // namespace

Error Ops::Iterate(const std::shared_ptr<wire::VRPCKvtxOps_IterateStream>& strm) {
  const Context& ctx = strm->Context();
  auto first = strm->Recv();
  if (!first) return first.error();
  // A first request of another kind opens with the defaults and is not carried out.
  const wire::KvtxIterateInit& init = first->GetInit();
  IteratorPtr it = ops_->Iterate(ctx, init.prefix, init.sort, init.reverse);
  KvtxServerScopeExit close_it([&] {
    if (it) it->Close();
  });
  Error open_err = it ? it->Err() : ErrNilIterator();
  if (open_err) return strm->Send(ReqError(open_err));
  {
    wire::KvtxIterateResponse ack;
    ack.body = wire::KvtxIterateResponse_Ack{true};
    if (Error err = strm->Send(ack)) return err;
  }
  for (;;) {
    auto req = strm->Recv();
    if (!req) return req.error();
    Error send_err;
    if (std::holds_alternative<wire::KvtxIterateRequest_Init>(req->body)) return ErrInitTwice();
    if (req->GetLookupValue()) {
      auto v = it->Value();
      if (!v) {
        send_err = strm->Send(ReqError(v.error()));
      } else {
        wire::KvtxIterateResponse r;
        r.body = wire::KvtxIterateResponse_Value{std::string(*v)};
        send_err = strm->Send(r);
      }
    } else if (req->GetSeekBeginning() || !req->GetSeek().empty()) {
      Error err = it->Seek(req->GetSeekBeginning() ? std::string_view() : req->GetSeek());
      send_err = strm->Send(err ? ReqError(err) : StatusOf(*it, it->Valid()));
    } else if (req->GetNext()) {
      const bool valid = it->Next();
      send_err = strm->Send(StatusOf(*it, valid));
    } else if (req->GetClose()) {
      it->Close();
      wire::KvtxIterateResponse r;
      r.body = wire::KvtxIterateResponse_Closed{true};
      return strm->Send(r);
    }
    // An empty request, a member holding false and an empty seek get no answer.
    if (send_err) return send_err;
  }
}

}  // namespace db::kvtx::rpc::server
