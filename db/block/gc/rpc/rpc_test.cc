#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "db/block/gc/rpc/client/client.h"
#include "db/block/gc/rpc/edges.h"
#include "db/block/gc/rpc/server/server.h"
#include "db/kvtx/inmem/inmem.h"
#include "rpc/vrpc/client.h"
#include "rpc/vrpc/errors.h"
#include "rpc/vrpc/invoker.h"
#include "rpc/vrpc/server.h"

namespace db::block::gc::rpc {
namespace {

using base::context::Background;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
namespace errors = base::errors;
namespace pb = ::block::gc::rpc;

const Context ctx = Background();

std::string B(uint8_t first) {
  std::string d(32, '\xfe');  // not UTF-8
  d[0] = static_cast<char>(first);
  return "block:\x01" + d;
}

TEST(Messages, Encodings) {
  EXPECT_EQ(pb::GetUnreferencedNodesRequest().MarshalVT(), "");
  EXPECT_EQ(pb::ApplyRefBatchResponse().MarshalVT(), "");
  pb::ApplyRefBatchRequest req;
  req.adds.emplace_back(pb::RefEdge());
  req.adds.emplace_back(nullptr);
  auto bytes = req.MarshalVT();
  EXPECT_EQ(bytes, std::string("\x0a\x00\x0a\x00", 4));
  pb::ApplyRefBatchRequest back;
  ASSERT_FALSE(back.UnmarshalVT(bytes));
  ASSERT_EQ(back.adds.size(), 2u);
  EXPECT_EQ(FromMsg(back.adds), (std::vector<RefEdge>{{}, {}}));

  pb::GetIncomingRefsResponse in;
  in.sources = {B(1), "gcroot"};
  pb::GetIncomingRefsResponse in2;
  ASSERT_FALSE(in2.UnmarshalVT(in.MarshalVT()));
  EXPECT_EQ(in2.sources, in.sources);

  pb::ApplyRefBatchResponse rem;
  rem.error = "e";
  rem.has_remainder = true;
  EXPECT_EQ(rem.MarshalVT(), std::string("\x0a\x01"
                                         "e"
                                         "\x10\x01",
                                         5));

  pb::HasIncomingRefsResponse h;
  EXPECT_EQ(h.UnmarshalVT(std::string("\x10\x00", 2)).Message(),
            "proto: wrong wireType = 0 for field Error");
}

// A graph served through the handler over an in-process pipe.
struct Served {
  std::shared_ptr<kvtx::inmem::Store> mem = std::make_shared<kvtx::inmem::Store>();
  std::shared_ptr<RefGraph> graph = std::make_shared<RefGraph>(mem);
  std::shared_ptr<::rpc::vrpc::Mux> mux = ::rpc::vrpc::NewMux();
  std::shared_ptr<::rpc::vrpc::Client> cc;
  std::shared_ptr<client::RefGraph> remote;

  explicit Served(RefGraphPtr rg, CallerCheck check = nullptr) {
    auto srv = std::make_shared<server::RefGraph>(std::move(rg), std::move(check));
    EXPECT_FALSE(mux->Register(pb::NewVRPCRefGraphHandler(srv)));
    cc = ::rpc::vrpc::NewClient(::rpc::vrpc::NewServerPipe(::rpc::vrpc::NewServer(mux)));
    remote = std::make_shared<client::RefGraph>(pb::NewVRPCRefGraphClient(cc));
  }
  Served() : Served(nullptr) {}
};

TEST(Service, ClientAndServerOverAPipe) {
  auto mem = std::make_shared<kvtx::inmem::Store>();
  auto graph = std::make_shared<RefGraph>(mem);
  Served s(graph);
  auto& r = *s.remote;
  ASSERT_FALSE(r.AddRef(ctx, "gcroot", "object:o"));
  BlockRef b = *ParseBlockIRI(B(1));
  ASSERT_FALSE(r.AddObjectRoot(ctx, "o", &b));
  ASSERT_FALSE(r.AddObjectRoot(ctx, "o", nullptr));
  ASSERT_FALSE(r.AddBlockRef(ctx, &b, nullptr));
  EXPECT_THAT(*r.GetOutgoingRefs(ctx, "object:o"), ElementsAre(B(1)));
  EXPECT_THAT(*r.GetIncomingRefs(ctx, B(1)), ElementsAre("object:o"));
  EXPECT_TRUE(*r.HasIncomingRefs(ctx, "object:o"));
  std::vector<std::string> ex{"object:o"};
  EXPECT_FALSE(*r.HasIncomingRefsExcluding(ctx, B(1), ex));
  ASSERT_FALSE(r.AddRef(ctx, "unreferenced", "object:q"));
  EXPECT_FALSE(*r.HasIncomingRefsExcluding(ctx, "object:q", {}));
  EXPECT_THAT(*r.GetUnreferencedNodes(ctx), ElementsAre("object:q"));
  std::vector<RefEdge> rm{{"gcroot", "object:o"}};
  ASSERT_FALSE(r.ApplyRefBatch(ctx, {}, rm));
  EXPECT_THAT(*r.GetUnreferencedNodes(ctx), ElementsAre("object:o", "object:q"));
  EXPECT_THAT(*r.RemoveNodeRefs(ctx, "object:o", true), ElementsAre(B(1)));
  ASSERT_FALSE(r.Close());
  EXPECT_TRUE(*r.HasIncomingRefs(ctx, "object:q") == false);

  // A failure of the serving graph comes back by its text; the call itself succeeds.
  auto bad = r.GetOutgoingRefs(ctx, B(1));
  ASSERT_TRUE(bad);
  ASSERT_FALSE(s.graph->AddRef(ctx, "x", "y"));  // the served graph is the one given
}

TEST(Service, UnsupportedAndCallerChecks) {
  Served none;
  EXPECT_EQ(none.remote->AddRef(ctx, "a", "b").Message(), "unsupported operation");
  std::vector<RefEdge> adds{{"a", "b"}};
  Error err = none.remote->ApplyRefBatch(ctx, adds, {});
  auto rem = RefBatchRemainder(err);
  ASSERT_TRUE(rem.ok);
  EXPECT_EQ(rem.adds, adds);

  // A call that does not come from this process is refused by default.
  auto mem = std::make_shared<kvtx::inmem::Store>();
  auto graph = std::make_shared<RefGraph>(mem);
  server::RefGraph direct(graph);
  pb::AddRefRequest req;
  req.subject = "a";
  req.object = "b";
  EXPECT_EQ(direct.AddRef(ctx, req).error(), ErrCallerNotAllowed());
  EXPECT_TRUE(direct.AddRef(WithInProcessCaller(ctx), req));
  server::RefGraph open(graph, [](const Context&, std::string_view) { return Error(); });
  EXPECT_TRUE(open.AddRef(ctx, req));

  // Methods the service does not list, and other services, are not claimed.
  Served s(graph);
  pb::HasIncomingRefsRequest hreq;
  pb::HasIncomingRefsResponse hresp;
  // The call's error arrives as its text.
  Error e = s.cc->ExecCall(ctx, "block.gc.rpc.RefGraph", "HasIncomingRefsExcluding", hreq, hresp);
  EXPECT_EQ(e.Message(), ::rpc::vrpc::ErrUnimplemented().Message());
  e = s.cc->ExecCall(ctx, "block.rpc.BlockStore", "HasIncomingRefs", hreq, hresp);
  EXPECT_EQ(e.Message(), ::rpc::vrpc::ErrUnimplemented().Message());
  auto handler = pb::NewVRPCRefGraphHandler(std::make_shared<server::RefGraph>(graph));
  EXPECT_EQ(handler->GetServiceID(), "block.gc.rpc.RefGraph");
  EXPECT_THAT(
      handler->GetMethodIDs(),
      ElementsAre("AddRef", "RemoveRef", "ApplyRefBatch", "RemoveNodeRefs", "HasIncomingRefs",
                  "GetOutgoingRefs", "GetIncomingRefs", "GetUnreferencedNodes"));
}

TEST(Client, RequestSplit) {
  auto edge = [](size_t n) { return RefEdge{"s", std::string(n, 'x')}; };
  std::vector<RefEdge> small{edge(1), edge(1), edge(1)}, rms{edge(1), edge(1)};
  EXPECT_EQ(client::RefBatchRequestCounts(small, rms), (std::pair<size_t, size_t>{3, 2}));
  std::vector<RefEdge> huge{edge(client::kRequestBudget + 1), edge(1)};
  EXPECT_EQ(client::RefBatchRequestCounts(huge, rms), (std::pair<size_t, size_t>{1, 0}));
  // An estimate of exactly the budget still fits.
  std::vector<RefEdge> exact{edge(client::kRequestBudget - 17)};
  EXPECT_EQ(client::RefBatchRequestCounts(exact, {}), (std::pair<size_t, size_t>{1, 0}));
  size_t quarter = client::kRequestBudget / 4 - 16;
  std::vector<RefEdge> five(5, RefEdge{"", std::string(quarter, 'y')});
  five[4].Object += "z";
  EXPECT_EQ(client::RefBatchRequestCounts(five, rms), (std::pair<size_t, size_t>{4, 0}));
}

// A client whose batch calls answer as a test says, counting the requests.
class ScriptedClient final : public pb::VRPCRefGraphClient {
 public:
  std::vector<pb::ApplyRefBatchRequest> sent;
  std::function<Result<pb::ApplyRefBatchResponse>(int)> answer;

  Result<pb::ApplyRefBatchResponse> ApplyRefBatch(const Context&,
                                                  const pb::ApplyRefBatchRequest& in) override {
    sent.push_back(in.CloneVT());
    return answer(static_cast<int>(sent.size()));
  }
#define UNUSED_CALL(M)                                                        \
  Result<pb::M##Response> M(const Context&, const pb::M##Request&) override { \
    return errors::Fail(errors::New("unused"));                               \
  }
  UNUSED_CALL(AddRef)
  UNUSED_CALL(GetIncomingRefs)
  UNUSED_CALL(GetOutgoingRefs)
  UNUSED_CALL(GetUnreferencedNodes)
  UNUSED_CALL(HasIncomingRefs)
  UNUSED_CALL(RemoveNodeRefs)
  UNUSED_CALL(RemoveRef)
#undef UNUSED_CALL
  std::shared_ptr<::rpc::vrpc::Client> VRPCClient() const override { return nullptr; }
};

TEST(Client, RemainderAcrossRequests) {
  size_t big = client::kRequestBudget / 2 - 40;  // two adds to a request
  std::vector<RefEdge> adds;
  for (int i = 0; i < 5; ++i) adds.push_back({"s" + std::to_string(i), std::string(big, 'a')});
  std::vector<RefEdge> rms{{"r", "1"}};
  // Requests: adds 0-1, adds 2-3, add 4 with the remove.
  auto sc = std::make_shared<ScriptedClient>();
  client::RefGraph c(sc);
  sc->answer = [](int n) -> Result<pb::ApplyRefBatchResponse> {
    if (n == 2) return errors::Fail(errors::New("transport down"));
    return pb::ApplyRefBatchResponse();
  };
  Error err = c.ApplyRefBatch(ctx, adds, rms);
  EXPECT_EQ(err.Message(), "transport down");
  auto rem = RefBatchRemainder(err);
  ASSERT_TRUE(rem.ok);
  ASSERT_EQ(rem.adds.size(), 3u);
  EXPECT_EQ(rem.adds[0].Subject, "s2");
  EXPECT_EQ(rem.removes, rms);
  EXPECT_EQ(sc->sent.size(), 2u);

  // The serving graph reports a remainder of one add for the second request.
  sc->sent.clear();
  sc->answer = [&](int n) -> Result<pb::ApplyRefBatchResponse> {
    pb::ApplyRefBatchResponse r;
    if (n == 2) {
      r.error = "partial";
      r.has_remainder = true;
      r.remainder_adds = ToMsg(std::span(adds).subspan(3, 1));
    }
    return r;
  };
  err = c.ApplyRefBatch(ctx, adds, rms);
  rem = RefBatchRemainder(err);
  ASSERT_TRUE(rem.ok);
  EXPECT_EQ(err.Message(), "partial");
  ASSERT_EQ(rem.adds.size(), 2u);
  EXPECT_EQ(rem.adds[0].Subject, "s3");
  EXPECT_EQ(rem.adds[1].Subject, "s4");
  EXPECT_EQ(rem.removes, rms);

  // has_remainder without an error is success; no edges send nothing.
  sc->sent.clear();
  sc->answer = [](int) {
    pb::ApplyRefBatchResponse r;
    r.has_remainder = true;
    return Result<pb::ApplyRefBatchResponse>(r);
  };
  EXPECT_FALSE(c.ApplyRefBatch(ctx, adds, rms));
  EXPECT_FALSE(c.ApplyRefBatch(ctx, {}, {}));
  EXPECT_EQ(sc->sent.size(), 3u);
}

}  // namespace
}  // namespace db::block::gc::rpc
