#include "rpc/rpcstream/rpcstream.h"

#include <gtest/gtest.h>

#include <map>

#include "base/chan/chan.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"

namespace rpc::rpcstream {
namespace {

namespace vt = vrpc::test;
using base::context::Background;

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X}", c);
  return out;
}

TEST(RpcStreamPacket, GoldenBytes) {
  RpcStreamPacket ack;
  ack.body = RpcStreamPacket_Ack{RpcAck()};
  EXPECT_EQ(Hex(ack.MarshalVT()), "1200");
  RpcStreamPacket init;
  RpcStreamInit i;
  i.component_id = "abc";
  init.body = RpcStreamPacket_Init{i};
  EXPECT_EQ(Hex(init.MarshalVT()), "0A050A03616263");
  RpcStreamPacket data;
  data.body = RpcStreamPacket_Data{""};
  EXPECT_EQ(Hex(data.MarshalVT()), "1A00");
  RpcStreamPacket absent;
  absent.body = RpcStreamPacket_Init{};
  EXPECT_EQ(Hex(absent.MarshalVT()), "0A00");
  RpcStreamPacket bad;
  EXPECT_EQ(bad.UnmarshalVT("\x0C").Message(),
            "proto: RpcStreamPacket: wiretype end group for non-group");
  EXPECT_EQ(bad.UnmarshalVT("\x0D").Message(), "proto: wrong wireType = 5 for field Init");
}

// A server with two streaming methods on the carrying side: "Nested" serves nested streams of
// the components it knows; "Proxy" relays them to "Nested" under another component id.
struct Fixture {
  std::shared_ptr<vrpc::Mux> echo_mux = vrpc::NewMux();
  // Release functions run after the serving side's method returns, which may be after the
  // caller saw its call end: each one reports here.
  base::chan::Chan<std::string> released = base::chan::Chan<std::string>::Make();
  std::shared_ptr<vrpc::Client> carrier;

  Fixture() {
    EXPECT_FALSE(vrpc::test::VRPCRegisterEchoer(*echo_mux, std::make_shared<vt::EchoServer>()));
    auto invoker = std::make_shared<vrpc::InvokerFunc>(
        [this](std::string_view service, std::string_view method,
               const std::shared_ptr<vrpc::Stream>& strm) -> vrpc::InvokeResult {
          if (service != "carrier") return {false, nullptr};
          auto rs = NewRpcStream(strm);
          if (method == "Nested") return {true, HandleRpcStream(rs, Getter())};
          if (method == "Proxy") return {true, HandleProxyRpcStream(rs, ProxyGetter())};
          return {false, nullptr};
        });
    carrier = vrpc::NewClient(vrpc::NewServerPipe(vrpc::NewServer(invoker)));
  }

  // Waits for n release notices and returns how many came from each getter.
  std::map<std::string, int> Released(int n) {
    auto [ctx, cancel] = base::context::WithTimeout(Background(), std::chrono::seconds(30));
    std::map<std::string, int> out;
    for (int i = 0; i < n; i++) {
      auto r = released.Recv(ctx);
      if (!r || !*r) break;
      out[**r]++;
    }
    cancel();
    EXPECT_FALSE(released.TryRecv()) << "more releases than calls";
    return out;
  }

  RpcInvokerGetter Getter() {
    return [this](const Context&, const std::string& id) {
      InvokerLookup l;
      if (id == "echo") {
        l.invoker = echo_mux;
        l.release = [this] { released.TrySend("nested"); };
      } else if (id == "broken") {
        l.invoker = echo_mux;
        l.err = base::errors::New("component is broken");
        l.release = [this] { released.TrySend("nested"); };
      }
      return l;
    };
  }

  RpcProxyGetter ProxyGetter() {
    return [this](const Context&, const std::string& id) {
      ProxyLookup l;
      if (id.starts_with("via/")) {
        // One more relay level per "via/" prefix, then the nested server.
        std::string rest = id.substr(4);
        l.caller = Caller(rest.starts_with("via/") ? "Proxy" : "Nested");
        l.component_id = rest;
        l.release = [this] { released.TrySend("proxy"); };
      }
      return l;
    };
  }

  RpcStreamCaller Caller(std::string method) {
    return [this, method](const Context& ctx) -> Result<std::shared_ptr<RpcStream>> {
      auto s = carrier->NewStream(ctx, "carrier", method, nullptr);
      if (!s) return base::errors::Fail(s.error());
      return NewRpcStream(*s);
    };
  }

  std::shared_ptr<vt::VRPCEchoerClient> Echoer(std::string method, std::string component,
                                               bool wait_ack) {
    return vt::NewVRPCEchoerClient(vrpc::NewClient(
        NewRpcStreamOpenStream(Caller(std::move(method)), std::move(component), wait_ack)));
  }
};

TEST(RpcStream, NestedCallsWithAndWithoutTheAck) {
  Fixture f;
  for (bool wait : {false, true}) {
    auto echo = f.Echoer("Nested", "echo", wait);
    auto out = echo->Echo(Background(), vt::Msg("hello"));
    ASSERT_TRUE(out) << out.error().Message();
    EXPECT_EQ(out->body, "hello");

    auto bidi = echo->EchoBidiStream(Background());
    ASSERT_TRUE(bidi);
    for (std::string s : {"a", "bc", "def"}) {
      ASSERT_FALSE((*bidi)->Send(vt::Msg(s)));
      auto got = (*bidi)->Recv();
      ASSERT_TRUE(got);
      EXPECT_EQ(got->body, s);
    }
    ASSERT_FALSE((*bidi)->CloseSend());
    EXPECT_EQ((*bidi)->Recv().error(), base::conn::Eof());
  }
  EXPECT_EQ(f.Released(4), (std::map<std::string, int>{{"nested", 4}}));
}

TEST(RpcStream, NestedCallThroughTwoRelayLevels) {
  Fixture f;
  auto echo = f.Echoer("Proxy", "via/via/echo", true);
  auto out = echo->Echo(Background(), vt::Msg("deep"));
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->body, "deep");
  auto again = echo->Echo(Background(), vt::Msg("deeper"));
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ(again->body, "deeper");
  EXPECT_EQ(f.Released(6), (std::map<std::string, int>{{"nested", 2}, {"proxy", 4}}));
}

TEST(RpcStream, ServerStreamThroughTwoRelayLevels) {
  Fixture f;
  auto echo = f.Echoer("Proxy", "via/via/echo", true);
  for (int round = 0; round < 20; round++) {
    auto strm = echo->EchoServerStream(Background(), vt::Msg("stream"));
    ASSERT_TRUE(strm) << strm.error().Message();
    for (int i = 0; i < 6; i++) {
      auto got = (*strm)->Recv();
      ASSERT_TRUE(got) << "message " << i << ": " << got.error().Message();
      EXPECT_EQ(got->body, "stream");
    }
    EXPECT_EQ((*strm)->Recv().error(), base::conn::Eof());
    (*strm)->Close();
  }
  EXPECT_EQ(f.Released(60), (std::map<std::string, int>{{"nested", 20}, {"proxy", 40}}));
}

TEST(RpcStream, UnknownComponentsAndFailingGetters) {
  Fixture f;
  struct Case {
    std::string method, component;
    bool wait;
    std::string want;  // empty: any error
  } cases[] = {
      {"Nested", "nobody", true, "remote: no server for that component"},
      // Not waiting, the opener learns the text from the end of the carrying call, unless the
      // serving side ended it before the nested call's start went out: then sending fails.
      {"Nested", "nobody", false, ""},
      {"Nested", "broken", true, "remote: component is broken"},
      {"Proxy", "nobody", true, "remote: no server for that component"},
      {"Proxy", "via/nobody", true, "remote: no server for that component"},
      // The relay forwards the far side's ack, which an opener that does not wait skips; the
      // relay then closes both streams.
      {"Proxy", "via/nobody", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method + " " + c.component);
    auto out = f.Echoer(c.method, c.component, c.wait)->Echo(Background(), vt::Msg("x"));
    ASSERT_FALSE(out);
    if (!c.want.empty()) {
      EXPECT_EQ(out.error().Message(), c.want);
    }
  }
  // The broken component's release, once; one per relay that found its far side.
  EXPECT_EQ(f.Released(3), (std::map<std::string, int>{{"nested", 1}, {"proxy", 2}}));
}

// A stream of packets in memory for the serving side's first-packet rules and the byte view.
class FakeStream final : public RpcStream {
 public:
  std::vector<RpcStreamPacket> in;
  std::vector<RpcStreamPacket> sent;
  size_t next = 0;
  Error Close() override { return nullptr; }
  Error CloseSend() override { return nullptr; }
  const base::context::Context& Context() const override { return ctx_; }
  Error MsgRecv(vrpc::Message&) override { return base::errors::New("unused"); }
  Error MsgSend(const vrpc::Message& m) override {
    RpcStreamPacket p;
    if (Error err = p.UnmarshalVT(m.MarshalVT())) return err;
    sent.push_back(std::move(p));
    return nullptr;
  }
  Result<RpcStreamPacket> Recv() override {
    if (next == in.size()) return base::errors::Fail(base::conn::Eof());
    return in[next++];
  }
  Error Send(const RpcStreamPacket& p) override {
    sent.push_back(p);
    return nullptr;
  }

 private:
  base::context::Context ctx_;
};

RpcStreamPacket Data(std::string d) {
  RpcStreamPacket p;
  p.body = RpcStreamPacket_Data{std::move(d)};
  return p;
}

RpcStreamPacket Ack(std::string err) {
  RpcStreamPacket p;
  RpcAck a;
  a.error = std::move(err);
  p.body = RpcStreamPacket_Ack{a};
  return p;
}

TEST(RpcStream, FirstPacketMustBeAnInit) {
  RpcInvokerGetter never = [](const Context&, const std::string&) {
    ADD_FAILURE() << "getter called";
    return InvokerLookup{};
  };
  RpcProxyGetter never_proxy = [](const Context&, const std::string&) {
    ADD_FAILURE() << "getter called";
    return ProxyLookup{};
  };
  for (auto first :
       {std::optional(Data("x")), std::optional(Ack("")), std::optional<RpcStreamPacket>()}) {
    auto s = std::make_shared<FakeStream>();
    if (first) s->in.push_back(*first);
    Error want = first ? ErrUnexpectedStreamPacket() : base::conn::Eof();
    EXPECT_EQ(HandleRpcStream(s, never), want);
    EXPECT_EQ(HandleProxyRpcStream(s, never_proxy), first ? base::conn::Eof() : want);
    EXPECT_TRUE(s->sent.empty());
  }
}

TEST(RpcStream, OpenerWaitingForTheAck) {
  struct Case {
    std::optional<RpcStreamPacket> reply;
    std::string want;  // empty: opened
  } cases[] = {
      {Ack(""), ""},
      {[] {
         RpcStreamPacket p;
         p.body = RpcStreamPacket_Ack{};
         return p;
       }(),
       ""},
      {Ack("gone"), "remote: gone"},
      {Data("early"), "expected ack packet"},
      {std::nullopt, "EOF"},
  };
  for (const Case& c : cases) {
    auto s = std::make_shared<FakeStream>();
    if (c.reply) s->in.push_back(*c.reply);
    auto opened = OpenRpcStream(
        Background(), [s](const Context&) { return Result<std::shared_ptr<RpcStream>>(s); }, "comp",
        true);
    EXPECT_EQ(opened ? "" : opened.error().Message(), c.want);
    ASSERT_EQ(s->sent.size(), 1u);
    EXPECT_EQ(Hex(s->sent[0].MarshalVT()), "0A060A04636F6D70");
  }
}

TEST(RpcStream, ByteViewAndWriter) {
  auto s = std::make_shared<FakeStream>();
  s->in = {Data("0123456789"), Ack(""), Data(""), Data("ab"), Ack("far side failed")};
  RpcStreamReadWriter rw(s);
  uint8_t buf[3];
  std::vector<size_t> sizes;
  std::string got;
  for (;;) {
    auto r = rw.Read(buf);
    if (r.err) {
      EXPECT_EQ(r.err.Message(), "far side failed");
      break;
    }
    sizes.push_back(r.n);
    got.append(reinterpret_cast<char*>(buf), r.n);
    if (sizes.size() == 4) {
      EXPECT_EQ(s->next, 1u);  // 3, 3, 3, 1 from the first packet alone
    }
  }
  EXPECT_EQ(sizes, (std::vector<size_t>{3, 3, 3, 1, 2}));
  EXPECT_EQ(got, "0123456789ab");
  EXPECT_EQ(rw.Read(std::span<uint8_t>()).n, 0u);

  RpcStreamWriter w(s);
  EXPECT_EQ(w.Write({}).n, 0u);
  EXPECT_FALSE(w.WritePacket(vrpc::Packet()));
  EXPECT_TRUE(s->sent.empty());
  std::string bytes = "xyz";
  EXPECT_EQ(w.Write({reinterpret_cast<const uint8_t*>(bytes.data()), 3}).n, 3u);
  ASSERT_EQ(s->sent.size(), 1u);
  EXPECT_EQ(Hex(s->sent[0].MarshalVT()), "1A0378797A");
}

}  // namespace
}  // namespace rpc::rpcstream
