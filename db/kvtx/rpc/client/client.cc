#include "db/kvtx/rpc/client/client.h"

#include <optional>
#include <utility>
#include <vector>

#include "base/conn/conn.h"
#include "base/timer/timer.h"
#include "rpc/rpcstream/rpcstream.h"
#include "rpc/vrpc/errors.h"

namespace db::kvtx::rpc::client {

namespace errors = base::errors;
namespace vrpc = ::rpc::vrpc;
namespace rpcstream = ::rpc::rpcstream;

const Error& ErrEmptyTransactionID() {
  static const Error e = errors::New("kvtx_rpc: remote returned empty transaction id");
  return e;
}

namespace {

const Error& ErrUnexpectedIterInit() {
  static const Error e = errors::New("unexpected response to iterator init");
  return e;
}
const Error& ErrUnexpectedNext() {
  static const Error e = errors::New("unexpected iterator response: next");
  return e;
}
const Error& ErrUnexpectedSeek() {
  static const Error e = errors::New("unexpected iterator response: seek");
  return e;
}
const Error& ErrNoValueResponse() {
  static const Error e = errors::New("server did not return a value response");
  return e;
}

bool IsEndOfStream(const Error& err) { return err == base::conn::Eof(); }

// The error of a single-key operation: a call error or the response's text, with the texts of
// the key-value layer's own errors turned back into those errors.
Error MapOpError(const Error& call_err, const std::string& text, wire::KvtxRetryClass rc) {
  Error result;
  std::string compare;
  if (call_err) {
    result = call_err;
    compare = call_err.Message();
  } else {
    if (text.empty()) return nullptr;
    result = RemoteError(text, rc);
    compare = text;
  }
  if (compare == vrpc::ErrAfterCompletion().Message() || compare == base::conn::Eof().Message()) {
    return ErrDiscarded();
  }
  for (const Error* known : {&ErrEmptyKey(), &ErrNotBlockTx(), &ErrNotFound(), &ErrReadOnly()}) {
    if (compare == known->Message()) return *known;
  }
  return result;
}

// The client's record of a remote iterator.
class RemoteIterator final : public Iterator {
 public:
  explicit RemoteIterator(std::shared_ptr<wire::VRPCKvtxOps_IterateClient> strm)
      : strm_(std::move(strm)) {}
  ~RemoteIterator() override { Close(); }

  void Close() override {
    if (closed_.exchange(true)) return;
    std::lock_guard lock(mu_);
    value_.reset();
    status_ = wire::KvtxIterateStatus();
    status_.error = ErrDiscarded().Message();
    // A server that never answers the close does not hold the stream: it is closed a second
    // after the request went out, answered or not.
    auto strm = strm_;
    base::timer::AfterFunc(std::chrono::seconds(1), [strm] { strm->Close(); });
    wire::KvtxIterateRequest req;
    req.body = wire::KvtxIterateRequest_Close{true};
    if (!strm_->Send(req)) (void)strm_->Recv();
    strm_->Close();
  }

  Error Err() const override {
    std::lock_guard lock(mu_);
    return RemoteError(status_.error, status_.retry_class);
  }
  std::string_view Key() const override {
    std::lock_guard lock(mu_);
    return status_.key;
  }
  bool Valid() const override {
    std::lock_guard lock(mu_);
    return status_.valid;
  }

  bool Next() override {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    value_.reset();
    wire::KvtxIterateRequest req;
    req.body = wire::KvtxIterateRequest_Next{true};
    if (Error err = strm_->Send(req)) {
      StoreErr(err);
      return false;
    }
    for (int i = 0; i < 2; ++i) {
      auto r = strm_->Recv();
      if (!r) {
        StoreErr(r.error());
        return false;
      }
      if (auto* e = std::get_if<wire::KvtxIterateResponse_ReqError>(&r->body)) {
        StoreErr(RemoteError(e->req_error, r->retry_class));
        return false;
      }
      if (auto* s = std::get_if<wire::KvtxIterateResponse_Status>(&r->body)) {
        status_ = s->status.value_or_default();
        return status_.valid;
      }
    }
    StoreErr(ErrUnexpectedNext());
    return false;
  }

  Error Seek(std::string_view key) override {
    std::lock_guard lock(mu_);
    if (closed_) return ErrDiscarded();
    value_.reset();
    wire::KvtxIterateRequest req;
    if (key.empty()) {
      req.body = wire::KvtxIterateRequest_SeekBeginning{true};
    } else {
      req.body = wire::KvtxIterateRequest_Seek{std::string(key)};
    }
    if (Error err = strm_->Send(req)) {
      StoreErr(err);
      return err;
    }
    for (int i = 0; i < 2; ++i) {
      auto r = strm_->Recv();
      if (!r) {
        StoreErr(r.error());
        return r.error();
      }
      if (auto* e = std::get_if<wire::KvtxIterateResponse_ReqError>(&r->body)) {
        Error err = RemoteError(e->req_error, r->retry_class);
        StoreErr(err);
        return err;
      }
      if (auto* s = std::get_if<wire::KvtxIterateResponse_Status>(&r->body)) {
        status_ = s->status.value_or_default();
        if (!status_.error.empty()) {
          strm_->Close();
          return RemoteError(status_.error, status_.retry_class);
        }
        return nullptr;
      }
    }
    StoreErr(ErrUnexpectedSeek());
    return ErrUnexpectedSeek();
  }

  Result<std::string_view> Value() override {
    std::lock_guard lock(mu_);
    if (value_) return std::string_view(*value_);
    if (closed_) return errors::Fail(ErrDiscarded());
    wire::KvtxIterateRequest req;
    req.body = wire::KvtxIterateRequest_LookupValue{true};
    if (Error err = strm_->Send(req)) return errors::Fail(err);
    for (int i = 0; i < 2; ++i) {
      auto r = strm_->Recv();
      if (!r) return errors::Fail(r.error());
      if (auto* v = std::get_if<wire::KvtxIterateResponse_Value>(&r->body)) {
        value_ = std::move(v->value);
        return std::string_view(*value_);
      }
      if (auto* e = std::get_if<wire::KvtxIterateResponse_ReqError>(&r->body)) {
        return errors::Fail(RemoteError(e->req_error, r->retry_class));
      }
    }
    return errors::Fail(ErrNoValueResponse());
  }

 private:
  // Records a failure in the status and closes the stream. Called with mu_ held.
  void StoreErr(const Error& err) {
    strm_->Close();
    status_ = wire::KvtxIterateStatus();
    status_.error = err.Message();
    status_.retry_class = errors::Is(err, ErrSnapshotInvalid())
                              ? wire::KVTX_RETRY_CLASS_INVALID_SNAPSHOT
                              : wire::KVTX_RETRY_CLASS_UNSPECIFIED;
  }

  std::shared_ptr<wire::VRPCKvtxOps_IterateClient> strm_;
  std::atomic<bool> closed_{false};
  // Serialises the exchanges on the stream; also guards the status and the cached value.
  mutable std::mutex mu_;
  wire::KvtxIterateStatus status_;
  std::optional<std::string> value_;
};

class RemoteTx final : public Tx {
 public:
  RemoteTx(std::shared_ptr<wire::VRPCKvtx_KvtxTransactionClient> strm,
           std::shared_ptr<wire::VRPCKvtxOpsClient> ops_client)
      : strm_(std::move(strm)),
        released_(std::make_shared<std::atomic<bool>>(false)),
        ops_(std::move(ops_client), released_) {}
  ~RemoteTx() override { Discard(); }

  Error Commit(const Context&) override {
    if (released_->exchange(true)) return ErrDiscarded();
    wire::KvtxTransactionRequest req;
    req.body = wire::KvtxTransactionRequest_Commit{true};
    if (Error err = strm_->Send(req)) {
      strm_->Close();
      return err;
    }
    auto r = strm_->Recv();
    if (!r) {
      strm_->Close();
      return r.error();
    }
    if (auto* c = std::get_if<wire::KvtxTransactionResponse_Complete>(&r->body)) {
      const wire::KvtxTransactionComplete& done = c->complete.value_or_default();
      if (!done.error.empty()) return RemoteError(done.error, done.retry_class);
      if (done.committed) return nullptr;
    }
    return ErrDiscarded();
  }

  void Discard() override {
    if (released_->exchange(true)) return;
    wire::KvtxTransactionRequest req;
    req.body = wire::KvtxTransactionRequest_Discard{true};
    if (!strm_->Send(req)) (void)strm_->Recv();
    strm_->Close();
  }

  Error Delete(const Context& ctx, std::string_view key) override { return ops_.Delete(ctx, key); }
  Result<bool> Exists(const Context& ctx, std::string_view key) override {
    return ops_.Exists(ctx, key);
  }
  Result<std::optional<std::string>> Get(const Context& ctx, std::string_view key) override {
    return ops_.Get(ctx, key);
  }
  IteratorPtr Iterate(const Context& ctx, std::string_view prefix, bool sort,
                      bool reverse) override {
    return ops_.Iterate(ctx, prefix, sort, reverse);
  }
  Error ScanPrefix(const Context& ctx, std::string_view prefix, const ScanFn& fn) override {
    return ops_.ScanPrefix(ctx, prefix, fn);
  }
  Error ScanPrefixKeys(const Context& ctx, std::string_view prefix,
                       const ScanKeysFn& fn) override {
    return ops_.ScanPrefixKeys(ctx, prefix, fn);
  }
  Error Set(const Context& ctx, std::string_view key, std::string_view value) override {
    return ops_.Set(ctx, key, value);
  }
  Result<uint64_t> Size(const Context& ctx) override { return ops_.Size(ctx); }

 private:
  std::shared_ptr<wire::VRPCKvtx_KvtxTransactionClient> strm_;
  std::shared_ptr<std::atomic<bool>> released_;
  Ops ops_;
};

}  // namespace

Error RemoteError(const std::string& text, wire::KvtxRetryClass retry_class) {
  if (text.empty()) return nullptr;
  Error err = errors::New(text);
  if (retry_class == wire::KVTX_RETRY_CLASS_INVALID_SNAPSHOT) {
    return errors::Join({ErrSnapshotInvalid(), err});
  }
  return err;
}

std::shared_ptr<Store> NewStore(std::shared_ptr<wire::VRPCKvtxClient> client) {
  return std::make_shared<Store>(std::move(client));
}

Result<TxPtr> Store::NewTransaction(const Context& ctx, bool write) {
  auto strm = client_->KvtxTransaction(ctx);
  if (!strm) return errors::Fail(strm.error());
  auto client = client_;
  return InitTx(ctx, *strm, [client](const Context& c) { return client->KvtxTransactionRpc(c); },
                write);
}

Result<TxPtr> InitTx(const Context& ctx,
                     std::shared_ptr<wire::VRPCKvtx_KvtxTransactionClient> strm,
                     TxRpcOpener opener, bool write) {
  (void)ctx;
  wire::KvtxTransactionRequest req;
  wire::KvtxTransactionInit init;
  init.write = write;
  req.body = wire::KvtxTransactionRequest_Init{std::move(init)};
  if (Error err = strm->Send(req)) {
    // A call the far side has already ended (a refused lookup) says why when it is read.
    auto ended = strm->Recv();
    strm->Close();
    return errors::Fail(ended ? err : ended.error());
  }
  auto r = strm->Recv();
  if (!r) {
    strm->Close();
    return errors::Fail(r.error());
  }
  const wire::KvtxTransactionAck& ack = r->GetAck();
  if (!ack.error.empty()) {
    strm->Close();
    return errors::Fail(RemoteError(ack.error, ack.retry_class));
  }
  if (ack.transaction_id.empty()) {
    strm->Close();
    return errors::Fail(ErrEmptyTransactionID());
  }
  rpcstream::RpcStreamCaller caller =
      [opener = std::move(opener)](const Context& c) -> Result<std::shared_ptr<rpcstream::RpcStream>> {
    auto s = opener(c);
    if (!s) return errors::Fail(s.error());
    return rpcstream::NewRpcStream((*s)->stream);
  };
  auto cc = vrpc::NewClient(rpcstream::NewRpcStreamOpenStream(caller, ack.transaction_id, false));
  return std::make_unique<RemoteTx>(strm, wire::NewVRPCKvtxOpsClient(cc));
}

// ---- Operations ----

Result<uint64_t> Ops::Size(const Context& ctx) {
  if (*released_) return errors::Fail(ErrDiscarded());
  wire::KeyCountRequest req;
  req.accept_retry_class = true;
  auto r = client_->KeyCount(ctx, req);
  Error err = r ? MapOpError(nullptr, r->error, r->retry_class) : MapOpError(r.error(), "", {});
  if (err) return errors::Fail(err);
  return r->key_count;
}

Result<std::optional<std::string>> Ops::Get(const Context& ctx, std::string_view key) {
  if (*released_) return errors::Fail(ErrDiscarded());
  wire::KvtxKeyRequest req;
  req.key = key;
  auto r = client_->KeyData(ctx, req);
  if (!r) return errors::Fail(r.error());
  if (Error err = MapOpError(nullptr, r->error, r->retry_class)) return errors::Fail(err);
  if (!r->found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(r->data));
}

Result<bool> Ops::Exists(const Context& ctx, std::string_view key) {
  if (*released_) return errors::Fail(ErrDiscarded());
  wire::KvtxKeyRequest req;
  req.key = key;
  auto r = client_->KeyExists(ctx, req);
  Error err = r ? MapOpError(nullptr, r->error, r->retry_class) : MapOpError(r.error(), "", {});
  if (err) return errors::Fail(err);
  return r->found;
}

Error Ops::Set(const Context& ctx, std::string_view key, std::string_view value) {
  if (*released_) return ErrDiscarded();
  wire::KvtxSetKeyRequest req;
  req.key = key;
  req.value = value;
  auto r = client_->SetKey(ctx, req);
  return r ? MapOpError(nullptr, r->error, r->retry_class) : MapOpError(r.error(), "", {});
}

Error Ops::Delete(const Context& ctx, std::string_view key) {
  if (*released_) return ErrDiscarded();
  wire::KvtxDeleteKeyRequest req;
  req.key = key;
  auto r = client_->DeleteKey(ctx, req);
  return r ? MapOpError(nullptr, r->error, r->retry_class) : MapOpError(r.error(), "", {});
}

Error Ops::ScanPrefix(const Context& ctx, std::string_view prefix, const ScanFn& fn) {
  if (*released_) return ErrDiscarded();
  if (!fn) return nullptr;
  return Scan(ctx, prefix, false, fn);
}

Error Ops::ScanPrefixKeys(const Context& ctx, std::string_view prefix, const ScanKeysFn& fn) {
  if (*released_) return ErrDiscarded();
  if (!fn) return nullptr;
  return Scan(ctx, prefix, true, [&fn](std::string_view key, std::string_view) { return fn(key); });
}

Error Ops::Scan(const Context& ctx, std::string_view prefix, bool only_keys, const ScanFn& fn) {
  wire::KvtxScanPrefixRequest req;
  req.prefix = prefix;
  req.only_keys = only_keys;
  auto strm = client_->ScanPrefix(ctx, req);
  if (!strm) return strm.error();
  struct Closer {
    std::shared_ptr<wire::VRPCKvtxOps_ScanPrefixClient> s;
    ~Closer() { s->Close(); }
  } closer{*strm};
  for (;;) {
    auto r = (*strm)->Recv();
    if (!r) return IsEndOfStream(r.error()) ? nullptr : r.error();
    if (!r->error.empty()) return RemoteError(r->error, r->retry_class);
    if (r->key.empty()) continue;
    if (Error err = fn(r->key, r->value)) return err;
  }
}

IteratorPtr Ops::Iterate(const Context& ctx, std::string_view prefix, bool sort, bool reverse) {
  if (*released_) return NewErrIterator(ErrDiscarded());
  auto strm = client_->Iterate(ctx);
  if (!strm) return NewErrIterator(strm.error());
  wire::KvtxIterateInit init;
  init.prefix = prefix;
  init.sort = sort;
  init.reverse = reverse;
  wire::KvtxIterateRequest req;
  req.body = wire::KvtxIterateRequest_Init{std::move(init)};
  if (Error err = (*strm)->Send(req)) {
    (*strm)->Close();
    return NewErrIterator(err);
  }
  auto r = (*strm)->Recv();
  if (!r) {
    (*strm)->Close();
    return NewErrIterator(r.error());
  }
  if (std::holds_alternative<wire::KvtxIterateResponse_Ack>(r->body)) {
    return std::make_unique<RemoteIterator>(*strm);
  }
  (*strm)->Close();
  if (auto* e = std::get_if<wire::KvtxIterateResponse_ReqError>(&r->body)) {
    return NewErrIterator(RemoteError(e->req_error, r->retry_class));
  }
  return NewErrIterator(ErrUnexpectedIterInit());
}

// ---- Watches ----

Error Store::WatchPrefix(const Context& ctx, std::string_view prefix, WatchFn fn) {
  return WatchPrefixBounded(ctx, prefix, WatchLimits{}, std::move(fn));
}

Error Store::WatchPrefixBounded(const Context& ctx, std::string_view prefix, WatchLimits limits,
                                WatchFn fn) {
  if (!fn) return nullptr;
  wire::KvtxWatchRequest req;
  req.prefix = prefix;
  req.max_records = limits.max_records;
  req.max_bytes = limits.max_bytes;
  auto strm = client_->Watch(ctx, req);
  if (!strm) return strm.error();
  struct Closer {
    std::shared_ptr<wire::VRPCKvtx_WatchClient> s;
    ~Closer() { s->Close(); }
  } closer{*strm};
  std::vector<WatchEntry> snapshot;
  for (;;) {
    auto r = (*strm)->Recv();
    if (!r) return IsEndOfStream(r.error()) ? nullptr : r.error();
    if (!r->error.empty()) return r->limit_exceeded ? ErrWatchLimits() : errors::New(r->error);
    snapshot.clear();
    for (const auto& e : r->entries) {
      const wire::KvtxWatchEntry& entry = e.value_or_default();
      snapshot.push_back({entry.key, entry.value});
    }
    if (Error err = fn(snapshot)) return err;
  }
}

}  // namespace db::kvtx::rpc::client
