// The key-value RPC end to end: the client store of this package against the server of
// db/kvtx/rpc/server, over an in-process pipe and over a Unix-domain socket.
#include "db/kvtx/rpc/client/client.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <thread>

#include "db/kvtx/inmem/inmem.h"
#include "db/kvtx/kvtxtest/contract.h"
#include "db/kvtx/kvtxtest/model.h"
#include "db/kvtx/rpc/rpctest/link.h"
#include "db/kvtx/rpc/server/server.h"
#include "db/kvtx/runner.h"

namespace db::kvtx::rpc::client {
namespace {

namespace vrpc = ::rpc::vrpc;
namespace rpcstream = ::rpc::rpcstream;
using base::context::Background;
using rpctest::Connect;
using rpctest::Transport;

// A server store registered on a mux, and a client store over a link to it.
struct Served {
  std::shared_ptr<server::Store> server;
  std::shared_ptr<vrpc::Mux> mux = vrpc::NewMux();
  explicit Served(std::shared_ptr<kvtx::Store> local, server::Limits limits = {})
      : server(server::NewStore(std::move(local), limits)) {
    EXPECT_FALSE(wire::VRPCRegisterKvtx(*mux, server));
  }
};

// The client store keeps its link alive. Transactions open under a fresh context: over the
// in-process pipe the caller's context values would reach the served store, and an optimistic
// conflict there comes back as plain text that the runner cannot retry.
class LinkedStore final : public kvtx::Store {
 public:
  LinkedStore(std::unique_ptr<rpctest::Link> link, std::shared_ptr<Served> served)
      : link_(std::move(link)),
        served_(std::move(served)),
        store_(NewStore(wire::NewVRPCKvtxClient(link_->client))) {}
  Result<TxPtr> NewTransaction(const Context&, bool write) override {
    return store_->NewTransaction(Background(), write);
  }

 private:
  std::unique_ptr<rpctest::Link> link_;
  std::shared_ptr<Served> served_;
  std::shared_ptr<Store> store_;
};

std::shared_ptr<kvtx::Store> RemoteInMem(Transport t) {
  auto served = std::make_shared<Served>(std::make_shared<inmem::Store>());
  auto link = Connect(t, served->mux);
  return std::make_shared<LinkedStore>(std::move(link), served);
}

using kvtxtest::KvtxContract;
INSTANTIATE_TEST_SUITE_P(
    OverRpc, KvtxContract,
    testing::Values(kvtxtest::Target{"Pipe", [] { return RemoteInMem(Transport::kPipe); }, true,
                                     false},
                    kvtxtest::Target{"Unix", [] { return RemoteInMem(Transport::kUnix); }, true,
                                     false}),
    kvtxtest::TargetName);

class KvtxRpc : public testing::TestWithParam<Transport> {};
INSTANTIATE_TEST_SUITE_P(Transports, KvtxRpc,
                         testing::Values(Transport::kPipe, Transport::kUnix),
                         [](const auto& info) { return rpctest::TransportName(info.param); });

// Random transactions through the RPC against a std::map of what the store must hold.
TEST_P(KvtxRpc, RandomTransactionsMatchAModel) {
  auto store = RemoteInMem(GetParam());
  const Context ctx = Background();
  std::map<std::string, std::string> model;
  std::mt19937 rng(0x43);
  const int rounds = std::getenv("OST_KVTX_RPC_ROUNDS") ? std::atoi(std::getenv("OST_KVTX_RPC_ROUNDS"))
                                                        : 40;
  auto key = [&] { return std::string(1, "abc"[rng() % 3]) + std::to_string(rng() % 4); };
  for (int round = 0; round < rounds; ++round) {
    auto tx = store->NewTransaction(ctx, true).value();
    auto pending = model;
    for (int op = 0; op < 8; ++op) {
      std::string k = key();
      switch (rng() % 5) {
        case 0: {
          std::string v = std::to_string(rng() % 100);
          ASSERT_FALSE(tx->Set(ctx, k, v));
          pending[k] = v;
          break;
        }
        case 1:
          ASSERT_FALSE(tx->Delete(ctx, k));
          pending.erase(k);
          break;
        case 2: {
          auto got = tx->Get(ctx, k).value();
          auto it = pending.find(k);
          ASSERT_EQ(got.has_value(), it != pending.end()) << k;
          if (got) {
            EXPECT_EQ(*got, it->second);
          }
          break;
        }
        case 3: {
          std::string prefix(1, k[0]);
          std::vector<std::pair<std::string, std::string>> scanned, want;
          ASSERT_FALSE(tx->ScanPrefix(ctx, prefix, [&](std::string_view a, std::string_view b) {
            scanned.emplace_back(a, b);
            return Error();
          }));
          for (auto& [mk, mv] : pending) {
            if (HasPrefix(mk, prefix)) want.emplace_back(mk, mv);
          }
          EXPECT_EQ(scanned, want);
          break;
        }
        case 4: {
          const bool rev = rng() % 2;
          auto it = tx->Iterate(ctx, "", true, rev);
          std::vector<std::string> keys;
          while (it->Next()) {
            keys.emplace_back(it->Key());
            EXPECT_EQ(std::string(it->Value().value()), pending[keys.back()]);
          }
          EXPECT_FALSE(it->Err());
          std::vector<std::string> want = kvtxtest::ModelKeys(pending, "", rev);
          EXPECT_EQ(keys, want);
          break;
        }
      }
    }
    ASSERT_EQ(tx->Size(ctx).value(), pending.size());
    if (rng() % 3) {
      ASSERT_FALSE(tx->Commit(ctx));
      model = pending;
    } else {
      tx->Discard();
    }
  }
  auto check = store->NewTransaction(ctx, false).value();
  ASSERT_NO_FATAL_FAILURE(kvtxtest::ExpectModelReads(ctx, *check, model));
}

// A store whose transactions fail as the test says.
class FailingStore final : public kvtx::Store {
 public:
  explicit FailingStore(Error open_err) : open_err_(std::move(open_err)) {}
  Result<TxPtr> NewTransaction(const Context& ctx, bool write) override {
    if (open_err_) return base::errors::Fail(open_err_);
    return inner_.NewTransaction(ctx, write);
  }

 private:
  Error open_err_;
  inmem::Store inner_;
};

std::shared_ptr<wire::VRPCKvtx_KvtxTransactionClient> OpenRaw(
    const std::shared_ptr<wire::VRPCKvtxClient>& c, bool write, wire::KvtxTransactionAck* ack) {
  auto strm = c->KvtxTransaction(Background()).value();
  wire::KvtxTransactionRequest req;
  wire::KvtxTransactionInit init;
  init.write = write;
  req.body = wire::KvtxTransactionRequest_Init{init};
  EXPECT_FALSE(strm->Send(req));
  *ack = strm->Recv().value().GetAck();
  return strm;
}

TEST_P(KvtxRpc, TransactionIdsAndTheEndsOfATransactionStream) {
  Served served(std::make_shared<inmem::Store>());
  auto link = Connect(GetParam(), served.mux);
  auto c = wire::NewVRPCKvtxClient(link->client);

  wire::KvtxTransactionAck a0, a1;
  auto s0 = OpenRaw(c, false, &a0);
  auto s1 = OpenRaw(c, false, &a1);
  EXPECT_EQ(a0.transaction_id, "tx/0");
  EXPECT_EQ(a1.transaction_id, "tx/1");
  EXPECT_EQ(served.server->OpenTransactions(), 2u);

  // A second message that is neither commit nor discard ends the call and the transaction.
  struct Case {
    const char* name;
    wire::KvtxTransactionRequest second;
  };
  wire::KvtxTransactionRequest again_init, commit_false;
  again_init.body = wire::KvtxTransactionRequest_Init{};
  commit_false.body = wire::KvtxTransactionRequest_Commit{false};
  for (auto& [name, second] : std::vector<Case>{{"init", again_init}, {"commit false", commit_false}}) {
    wire::KvtxTransactionAck ack;
    auto s = OpenRaw(c, false, &ack);
    ASSERT_FALSE(s->Send(second)) << name;
    EXPECT_EQ(s->Recv().error().Message(), "expected commit or discard but got neither") << name;
  }
  s0->Close();
  s1->Close();

  // A store that refuses with the invalid snapshot: the error keeps its identity and its text,
  // and no id is used up.
  Served snap(std::make_shared<FailingStore>(ErrSnapshotInvalid()));
  auto link2 = Connect(GetParam(), snap.mux);
  auto remote = NewStore(wire::NewVRPCKvtxClient(link2->client));
  auto refused = remote->NewTransaction(Background(), true);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(base::errors::Is(refused.error(), ErrSnapshotInvalid()));
  EXPECT_NE(refused.error().Message().find("kvtx snapshot is invalid"), std::string::npos);
  int attempts = 0;
  Error run = RunTransaction(Background(), *remote, true, [&](const Context&, Tx&) {
    ++attempts;
    return Error();
  });
  EXPECT_EQ(run.Message(), "kvtx transaction attempt limit exhausted");
  EXPECT_EQ(attempts, 0);
}

// A nested stream that names an ended transaction, or another caller's, is refused.
TEST(KvtxRpcScope, NestedStreamsReachOnlyTheCallersOpenTransactions) {
  Served served(std::make_shared<inmem::Store>());
  auto alice = Connect(Transport::kUnix, served.mux, "alice");
  auto mallory = Connect(Transport::kUnix, served.mux, "mallory");
  auto ca = wire::NewVRPCKvtxClient(alice->client);
  auto cm = wire::NewVRPCKvtxClient(mallory->client);
  wire::KvtxTransactionAck ack;
  auto strm = OpenRaw(ca, true, &ack);
  ASSERT_EQ(ack.transaction_id, "tx/0");

  auto open_nested = [](const std::shared_ptr<wire::VRPCKvtxClient>& c, const std::string& id) {
    rpcstream::RpcStreamCaller caller =
        [c](const Context& ctx) -> Result<std::shared_ptr<rpcstream::RpcStream>> {
      auto s = c->KvtxTransactionRpc(ctx);
      if (!s) return base::errors::Fail(s.error());
      return rpcstream::NewRpcStream((*s)->stream);
    };
    return rpcstream::OpenRpcStream(Background(), caller, id, true);
  };
  const std::string refused = "remote: transaction has already been discarded or committed";
  auto theirs = open_nested(cm, "tx/0");
  ASSERT_FALSE(theirs);
  EXPECT_EQ(theirs.error().Message(), refused);
  auto mine = open_nested(ca, "tx/0");
  ASSERT_TRUE(mine) << mine.error().Message();
  (*mine)->Close();

  wire::KvtxTransactionRequest commit;
  commit.body = wire::KvtxTransactionRequest_Commit{true};
  ASSERT_FALSE(strm->Send(commit));
  EXPECT_TRUE(strm->Recv().value().GetComplete().committed);
  auto ended = open_nested(ca, "tx/0");
  ASSERT_FALSE(ended);
  EXPECT_EQ(ended.error().Message(), refused);
}

TEST(KvtxRpcScope, PerCallerBoundsRefuseWithClearErrors) {
  server::Limits limits;
  limits.max_open_txs = 2;
  limits.max_write_txs = 1;
  limits.max_watches = 0;
  Served served(std::make_shared<inmem::Store>(), limits);
  auto alice = Connect(Transport::kUnix, served.mux, "alice");
  auto bob = Connect(Transport::kUnix, served.mux, "bob");
  auto sa = NewStore(wire::NewVRPCKvtxClient(alice->client));
  auto sb = NewStore(wire::NewVRPCKvtxClient(bob->client));

  auto w = sa->NewTransaction(Background(), true).value();
  EXPECT_EQ(sa->NewTransaction(Background(), true).error().Message(),
            server::ErrWriteTxLimit().Message());
  auto r = sa->NewTransaction(Background(), false).value();
  EXPECT_EQ(sa->NewTransaction(Background(), false).error().Message(),
            server::ErrTxLimit().Message());
  // Another caller has bounds of its own.
  auto rb = sb->NewTransaction(Background(), false).value();
  EXPECT_EQ(sa->WatchPrefix(Background(), "", [](auto) { return Error(); }).Message(),
            server::ErrWatchLimit().Message());
  // Ending a transaction gives its place back.
  r->Discard();
  auto r2 = sa->NewTransaction(Background(), false);
  EXPECT_TRUE(r2) << r2.error().Message();
}

// A transaction lives as long as the stream that opened it: a caller that goes away loses it,
// and the write lock it held comes free.
TEST(KvtxRpcScope, ADroppedConnectionDiscardsItsTransactions) {
  Served served(std::make_shared<inmem::Store>());
  auto gone = Connect(Transport::kUnix, served.mux, "gone");
  auto stays = Connect(Transport::kUnix, served.mux, "stays");
  auto sg = NewStore(wire::NewVRPCKvtxClient(gone->client));
  auto ss = NewStore(wire::NewVRPCKvtxClient(stays->client));
  auto held = sg->NewTransaction(Background(), true).value();
  ASSERT_FALSE(held->Set(Background(), "k", "lost"));
  gone->Drop();
  // The in-memory store lets one writer in at a time: this opening waits for the discard.
  auto next = ss->NewTransaction(Background(), true).value();
  EXPECT_EQ(next->Get(Background(), "k").value(), std::nullopt);
  EXPECT_FALSE(next->Commit(Background()));
  EXPECT_TRUE(base::errors::Is(held->Set(Background(), "k", "x"), ErrDiscarded()) ||
              held->Set(Background(), "k", "x"));
}

TEST_P(KvtxRpc, CommitCancelsAndAwaitsRunningIterators) {
  auto store = RemoteInMem(GetParam());
  const Context ctx = Background();
  auto tx = store->NewTransaction(ctx, true).value();
  ASSERT_FALSE(tx->Set(ctx, "a", "1"));
  ASSERT_FALSE(tx->Set(ctx, "b", "2"));
  auto it = tx->Iterate(ctx, "", true, false);
  ASSERT_TRUE(it->Next());
  ASSERT_FALSE(tx->Commit(ctx));
  EXPECT_FALSE(it->Next());
  EXPECT_TRUE(it->Err());
  it->Close();
  EXPECT_EQ(it->Err().Message(), ErrDiscarded().Message());
  EXPECT_FALSE(it->Next());
  EXPECT_EQ(it->Seek("a"), ErrDiscarded());
  EXPECT_EQ(tx->Get(ctx, "a").error(), ErrDiscarded());
  EXPECT_EQ(tx->Commit(ctx), ErrDiscarded());
}

TEST_P(KvtxRpc, IteratorSeeksValuesAndCache) {
  auto store = RemoteInMem(GetParam());
  const Context ctx = Background();
  auto w = store->NewTransaction(ctx, true).value();
  for (const char* k : {"a1", "a2", "b1"}) ASSERT_FALSE(w->Set(ctx, k, std::string("v") + k));
  ASSERT_FALSE(w->Commit(ctx));
  auto tx = store->NewTransaction(ctx, false).value();
  auto it = tx->Iterate(ctx, "a", true, false);
  ASSERT_FALSE(it->Seek("a2"));
  EXPECT_TRUE(it->Valid());
  EXPECT_EQ(it->Key(), "a2");
  EXPECT_EQ(it->Value().value(), "va2");
  std::string buf;
  buf.reserve(64);
  const char* storage = buf.data();
  auto copy = it->ValueCopy(std::move(buf)).value();
  EXPECT_EQ(copy, "va2");
  EXPECT_EQ(copy.data(), storage);
  ASSERT_FALSE(it->Seek(""));
  EXPECT_EQ(it->Key(), "a1");
  EXPECT_TRUE(it->Next());
  EXPECT_EQ(it->Key(), "a2");
  EXPECT_FALSE(it->Next());
  EXPECT_FALSE(it->Valid());
  EXPECT_FALSE(it->Err());
  // Reads refuse writes with the key-value layer's own error value.
  EXPECT_EQ(tx->Set(ctx, "x", "y"), ErrReadOnly());
  EXPECT_EQ(tx->Set(ctx, "", "y"), ErrEmptyKey());
  std::vector<std::string> keys;
  ASSERT_FALSE(tx->ScanPrefixKeys(ctx, "", [&](std::string_view k) {
    keys.emplace_back(k);
    return Error();
  }));
  EXPECT_EQ(keys, (std::vector<std::string>{"a1", "a2", "b1"}));
}

// A store that watches: it reports the snapshots the test feeds it, then its end.
class WatchingStore final : public kvtx::Store, public WatchStore, public BoundedWatchStore {
 public:
  std::vector<std::vector<WatchEntry>> snapshots;
  Error end;
  Result<TxPtr> NewTransaction(const Context& ctx, bool write) override {
    return inner_.NewTransaction(ctx, write);
  }
  Error WatchPrefix(const Context&, std::string_view, WatchFn fn) override {
    for (auto& s : snapshots) {
      if (Error err = fn(s)) return err;
    }
    return end;
  }
  Error WatchPrefixBounded(const Context& ctx, std::string_view p, WatchLimits limits,
                           WatchFn fn) override {
    for (auto& s : snapshots) {
      if (limits.max_records && s.size() > limits.max_records) {
        return base::errors::Wrap(ErrWatchLimits(), "snapshot");
      }
    }
    return WatchPrefix(ctx, p, std::move(fn));
  }

 private:
  inmem::Store inner_;
};

TEST_P(KvtxRpc, WatchesPassSnapshotsAndTheirEnds) {
  auto local = std::make_shared<WatchingStore>();
  local->snapshots = {{{"a", "1"}}, {}, {{"a", "1"}, {"b", "2"}}};
  Served served(local);
  auto link = Connect(GetParam(), served.mux);
  auto remote = NewStore(wire::NewVRPCKvtxClient(link->client));
  std::vector<std::vector<WatchEntry>> got;
  auto collect = [&](std::span<const WatchEntry> s) {
    got.emplace_back(s.begin(), s.end());
    return Error();
  };
  EXPECT_FALSE(remote->WatchPrefix(Background(), "", collect));
  EXPECT_EQ(got, local->snapshots);
  got.clear();
  EXPECT_EQ(remote->WatchPrefixBounded(Background(), "", {1, 0}, collect), ErrWatchLimits());
  EXPECT_TRUE(got.empty());

  Served plain(std::make_shared<inmem::Store>());
  auto link2 = Connect(GetParam(), plain.mux);
  auto none = NewStore(wire::NewVRPCKvtxClient(link2->client));
  EXPECT_EQ(none->WatchPrefix(Background(), "", collect).Message(),
            "kvtx store does not support watch");
  EXPECT_FALSE(none->WatchPrefix(Background(), "", nullptr));
}

TEST(KvtxRpcMapping, RemoteErrorsAndKnownTexts) {
  EXPECT_FALSE(RemoteError("", wire::KVTX_RETRY_CLASS_INVALID_SNAPSHOT));
  Error snap = RemoteError("kvtx snapshot is invalid", wire::KVTX_RETRY_CLASS_INVALID_SNAPSHOT);
  EXPECT_TRUE(base::errors::Is(snap, ErrSnapshotInvalid()));
  EXPECT_EQ(snap.Message(), "kvtx snapshot is invalid\nkvtx snapshot is invalid");
  Error other = RemoteError("boom", wire::KVTX_RETRY_CLASS_UNSPECIFIED);
  EXPECT_FALSE(base::errors::Is(other, ErrSnapshotInvalid()));
  EXPECT_EQ(other.Message(), "boom");
}

}  // namespace
}  // namespace db::kvtx::rpc::client
