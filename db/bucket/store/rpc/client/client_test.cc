#include "db/bucket/store/rpc/client/client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>

#include "base/task/task.h"
#include "db/bucket/store/rpc/server/server.h"
#include "platform/sock/sock.h"
#include "rpc/vrpc/server.h"

namespace db::bucket::store::rpc::client {
namespace {

using base::context::Background;
namespace wire = ::bucket::store::rpc;
namespace vrpc = ::rpc::vrpc;

// Bucket configurations in memory, by id, counting the calls that reach it.
class MemStore final : public store::Store {
 public:
  Result<AppliedConfig> ApplyBucketConfig(const Context&, const Config& conf) override {
    ++calls;
    if (Error err = bucket::Validate(&conf)) return base::errors::Fail(err);
    std::lock_guard lock(mu_);
    auto it = confs.find(conf.id);
    if (it != confs.end() && it->second.rev >= conf.rev)
      return AppliedConfig{false, it->second, it->second};
    AppliedConfig out{true, std::nullopt, conf};
    if (it != confs.end()) out.previous = it->second;
    confs[conf.id] = conf;
    return out;
  }
  Result<std::optional<Config>> GetBucketConfig(const Context&, std::string_view id) override {
    ++calls;
    last_id = std::string(id);
    std::lock_guard lock(mu_);
    auto it = confs.find(std::string(id));
    if (it == confs.end()) return std::optional<Config>();
    return std::optional<Config>(it->second);
  }
  Result<std::optional<BucketInfo>> GetBucketInfo(const Context& ctx,
                                                  std::string_view id) override {
    auto conf = GetBucketConfig(ctx, id);
    if (!*conf) return std::optional<BucketInfo>();
    return NewBucketInfo(&**conf);
  }
  Result<std::vector<BucketInfo>> ListBucketInfo(const Context&, const re2::RE2* re) override {
    ++calls;
    had_re = re != nullptr;
    std::lock_guard lock(mu_);
    std::vector<BucketInfo> out;
    for (const auto& [id, conf] : confs) {
      if (!re || re2::RE2::PartialMatch(id, *re)) out.push_back(*NewBucketInfo(&conf));
    }
    return out;
  }

  std::map<std::string, Config> confs;
  std::atomic<int> calls{0};
  std::string last_id;
  bool had_re = false;

 private:
  std::mutex mu_;
};

Config Conf(std::string id, uint32_t rev) {
  Config c;
  c.id = std::move(id);
  c.rev = rev;
  return c;
}

// A client and a server over a memory store, joined by an in-process pipe.
struct Served {
  explicit Served(server::CallerCheck check = nullptr, std::string service_id = "") {
    EXPECT_FALSE(mux->Register(wire::NewVRPCBucketStoreHandler(
        server::NewBucketStore(mem, std::move(check)), service_id)));
    server = vrpc::NewServer(mux);
    cc = vrpc::NewClient(vrpc::NewServerPipe(server));
    rpc = wire::NewVRPCBucketStoreClientWithServiceID(cc, service_id);
    client = NewBucketStore(rpc);
  }
  // A client of the same server over a multiplexed connection, as another process would be.
  std::shared_ptr<BucketStore> Remote() {
    auto pair = platform::sock::Pair();
    EXPECT_TRUE(pair.has_value());
    server_conn = *vrpc::NewMuxedConn(std::move(pair->second), false);
    base::task::Start([s = server, c = server_conn, ctx = ctx] { s->AcceptMuxedConn(ctx, c); });
    client_conn = *vrpc::NewMuxedConn(std::move(pair->first), true);
    return NewBucketStore(
        wire::NewVRPCBucketStoreClient(vrpc::NewClientWithMuxedConn(client_conn)));
  }
  ~Served() {
    stop();
    if (client_conn) client_conn->Close();
    if (server_conn) server_conn->Close();
  }

  std::shared_ptr<MemStore> mem = std::make_shared<MemStore>();
  std::shared_ptr<vrpc::Mux> mux = vrpc::NewMux();
  std::shared_ptr<vrpc::Server> server;
  std::shared_ptr<vrpc::Client> cc;
  std::shared_ptr<wire::VRPCBucketStoreClient> rpc;
  std::shared_ptr<BucketStore> client;
  std::pair<base::context::Context, base::context::CancelFunc> ctx_cancel =
      base::context::WithCancel(Background());
  base::context::Context& ctx = ctx_cancel.first;
  base::context::CancelFunc& stop = ctx_cancel.second;
  std::shared_ptr<vrpc::MuxedConn> server_conn, client_conn;
};

TEST(BucketStoreRpc, ActsLikeTheLocalStore) {
  Served s;
  auto& st = *s.client;
  auto applied = st.ApplyBucketConfig(Background(), Conf("b1", 2));
  ASSERT_TRUE(applied.has_value()) << applied.error().Message();
  EXPECT_TRUE(applied->updated);
  EXPECT_FALSE(applied->previous);
  EXPECT_EQ(applied->current->rev, 2u);
  // An equal or lower revision changes nothing and gives the stored one twice.
  for (uint32_t rev : {1u, 2u}) {
    auto kept = st.ApplyBucketConfig(Background(), Conf("b1", rev));
    ASSERT_TRUE(kept.has_value());
    EXPECT_FALSE(kept->updated);
    EXPECT_EQ(kept->previous->rev, 2u);
    EXPECT_EQ(kept->current->rev, 2u);
  }
  auto newer = st.ApplyBucketConfig(Background(), Conf("b1", 3));
  EXPECT_TRUE(newer->updated);
  EXPECT_EQ(newer->previous->rev, 2u);
  EXPECT_EQ(newer->current->rev, 3u);
  ASSERT_TRUE(st.ApplyBucketConfig(Background(), Conf("other", 1)).has_value());

  EXPECT_EQ((*st.GetBucketConfig(Background(), "b1"))->rev, 3u);
  EXPECT_EQ((*st.GetBucketInfo(Background(), "b1"))->config->rev, 3u);
  // A bucket the store does not hold is none, not an error; so is a record without an id.
  s.mem->confs["ghost"] = Config();
  for (const char* id : {"missing", "ghost"}) {
    auto conf = st.GetBucketConfig(Background(), id);
    ASSERT_TRUE(conf.has_value());
    EXPECT_FALSE(*conf) << id;
    auto info = st.GetBucketInfo(Background(), id);
    ASSERT_TRUE(info.has_value());
    EXPECT_FALSE(*info) << id;
  }
  s.mem->confs.erase("ghost");
  // An empty id is passed on as it is.
  EXPECT_FALSE(*st.GetBucketConfig(Background(), ""));
  EXPECT_EQ(s.mem->last_id, "");

  // No expression lists everything and reaches the store as none; one is searched anywhere.
  auto all = st.ListBucketInfo(Background(), nullptr);
  ASSERT_TRUE(all.has_value());
  EXPECT_EQ(all->size(), 2u);
  EXPECT_FALSE(s.mem->had_re);
  re2::RE2 re("th");
  auto some = st.ListBucketInfo(Background(), &re);
  ASSERT_TRUE(some.has_value());
  ASSERT_EQ(some->size(), 1u);
  EXPECT_EQ((*some)[0].config->id, "other");
  EXPECT_TRUE(s.mem->had_re);
}

// Requests that the serving side refuses before the store is called.
TEST(BucketStoreRpc, RefusedBeforeTheStore) {
  Served s;
  wire::ApplyBucketConfigRequest none;
  wire::ApplyBucketConfigRequest blank;
  blank.config = Conf(" \t", 1);
  wire::ApplyBucketConfigRequest rev0;
  rev0.config = Conf("b", 0);
  struct Case {
    const wire::ApplyBucketConfigRequest* req;
    const char* want;
  } cases[] = {{&none, "bucket id cannot be empty"},
               {&blank, "bucket id cannot be empty"},
               {&rev0, "bucket rev cannot be empty"}};
  for (const auto& c : cases) {
    auto got = s.rpc->ApplyBucketConfig(Background(), *c.req);
    ASSERT_FALSE(got.has_value());
    // Only the text crosses.
    EXPECT_EQ(got.error().Message(), c.want);
  }
  wire::ListBucketInfoRequest bad_re;
  bad_re.bucket_id_re = "(unbalanced";
  auto listed = s.rpc->ListBucketInfo(Background(), bad_re);
  ASSERT_FALSE(listed.has_value());
  EXPECT_NE(listed.error().Message().find("missing )"), std::string::npos)
      << listed.error().Message();
  EXPECT_EQ(s.mem->calls.load(), 0);
}

TEST(BucketStoreRpc, Dispatch) {
  Served s;
  wire::GetBucketConfigRequest req;
  wire::GetBucketConfigResponse resp;
  // Method ids are exact; another service id is not this handler's. Only the text crosses.
  const std::string unimplemented = vrpc::ErrUnimplemented().Message();
  EXPECT_EQ(
      s.cc->ExecCall(Background(), "bucket.store.rpc.BucketStore", "getBucketConfig", req, resp)
          .Message(),
      unimplemented);
  EXPECT_EQ(s.cc->ExecCall(Background(), "bucket.store.rpc.Other", "GetBucketConfig", req, resp)
                .Message(),
            unimplemented);

  // Registered with a prefix, the service answers only to the prefixed id.
  Served prefixed(nullptr, "host-volume/bucket.store.rpc.BucketStore");
  ASSERT_TRUE(prefixed.client->ApplyBucketConfig(Background(), Conf("b", 1)).has_value());
  EXPECT_EQ(
      prefixed.cc
          ->ExecCall(Background(), "bucket.store.rpc.BucketStore", "GetBucketConfig", req, resp)
          .Message(),
      unimplemented);
}

// Without a caller check only callers in this process are served; a check decides for itself.
TEST(BucketStoreRpc, CallerCheck) {
  {
    Served s;
    auto remote = s.Remote();
    auto got = remote->ApplyBucketConfig(Background(), Conf("b", 1));
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), server::ErrAccessDenied.Message());
    EXPECT_FALSE(remote->GetBucketConfig(Background(), "b").has_value());
    EXPECT_FALSE(remote->ListBucketInfo(Background(), nullptr).has_value());
    EXPECT_EQ(s.mem->calls.load(), 0);
    EXPECT_TRUE(s.client->ApplyBucketConfig(Background(), Conf("b", 1)).has_value());
  }
  {
    std::atomic<int> checked{0};
    Served s([&](const Context&) {
      ++checked;
      return Error();
    });
    auto remote = s.Remote();
    EXPECT_TRUE(remote->ApplyBucketConfig(Background(), Conf("b", 1)).has_value());
    EXPECT_EQ(checked.load(), 1);
  }
  {
    Served s([](const Context&) { return base::errors::New("not this plugin"); });
    auto got = s.client->GetBucketInfo(Background(), "b");
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().Message(), "not this plugin");
  }
}

}  // namespace
}  // namespace db::bucket::store::rpc::client
