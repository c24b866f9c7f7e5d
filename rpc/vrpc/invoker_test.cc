#include "rpc/vrpc/invoker.h"

#include <gtest/gtest.h>

#include <mutex>

#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"

namespace rpc::vrpc {
namespace {

namespace errors = base::errors;
using base::context::Background;

// Records which invoker got which ids, in call order.
struct Log {
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
};

class FakeHandler final : public Handler {
 public:
  FakeHandler(std::string name, std::string service, std::vector<std::string> methods, Log& log,
              InvokeResult result = {true, nullptr})
      : name_(std::move(name)),
        service_(std::move(service)),
        methods_(std::move(methods)),
        log_(log),
        result_(std::move(result)) {}
  std::vector<std::string> GetMethodIDs() const override { return methods_; }
  std::string GetServiceID() const override { return service_; }
  InvokeResult InvokeMethod(std::string_view service, std::string_view method,
                            const std::shared_ptr<Stream>&) override {
    log_.Add(fmt::format("{}:{}/{}", name_, service, method));
    return result_;
  }

 private:
  std::string name_, service_;
  std::vector<std::string> methods_;
  Log& log_;
  InvokeResult result_;
};

std::shared_ptr<Invoker> Func(std::string name, Log& log, InvokeResult result) {
  return std::make_shared<InvokerFunc>(
      [name, &log, result](std::string_view service, std::string_view method, const auto&) {
        log.Add(fmt::format("{}:{}/{}", name, service, method));
        return result;
      });
}

TEST(Mux, RegistrationLookupAndFallbacks) {
  Log log;
  const Error boom = errors::New("boom");
  auto mux = NewMux({nullptr, Func("f1", log, {false, nullptr}), Func("f2", log, {false, boom}),
                     Func("f3", log, {true, nullptr})});
  EXPECT_EQ(
      mux->Register(std::make_shared<FakeHandler>("x", "", std::vector<std::string>{"A"}, log)),
      ErrServiceIDEmpty());
  EXPECT_FALSE(mux->HasService(""));

  ASSERT_FALSE(mux->Register(
      std::make_shared<FakeHandler>("h1", "s.Svc", std::vector<std::string>{"A", "B"}, log)));
  // The later registration wins the shared method; the empty method id is skipped.
  ASSERT_FALSE(mux->Register(
      std::make_shared<FakeHandler>("h2", "s.Svc", std::vector<std::string>{"B", "", "C"}, log)));
  // Registered but reports not found: the lookup ends there.
  ASSERT_FALSE(mux->Register(std::make_shared<FakeHandler>(
      "h3", "t.Svc", std::vector<std::string>{"D"}, log, InvokeResult{false, nullptr})));
  ASSERT_FALSE(mux->Register(
      std::make_shared<FakeHandler>("h4", "empty.Svc", std::vector<std::string>{}, log)));

  struct Case {
    std::string service, method;
    bool found;
    Error err;
    std::vector<std::string> calls;
  } cases[] = {
      {"s.Svc", "A", true, nullptr, {"h1:s.Svc/A"}},
      {"s.Svc", "B", true, nullptr, {"h2:s.Svc/B"}},
      {"s.Svc", "C", true, nullptr, {"h2:s.Svc/C"}},
      // An empty service id searches every service, and is passed on as received.
      {"", "D", false, nullptr, {"h3:/D"}},
      {"t.Svc", "D", false, nullptr, {"h3:t.Svc/D"}},
      // Unknown ids, and an empty method id, go to the fallbacks in order: the first that
      // decides (here with not found and an error) is returned unchanged.
      {"s.Svc", "Z", false, boom, {"f1:s.Svc/Z", "f2:s.Svc/Z"}},
      {"u.Svc", "A", false, boom, {"f1:u.Svc/A", "f2:u.Svc/A"}},
      {"s.Svc", "", false, boom, {"f1:s.Svc/", "f2:s.Svc/"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.service + "/" + c.method);
    log.calls.clear();
    auto [found, err] = mux->InvokeMethod(c.service, c.method, nullptr);
    EXPECT_EQ(found, c.found);
    EXPECT_EQ(err, c.err);
    EXPECT_EQ(log.calls, c.calls);
  }

  EXPECT_TRUE(mux->HasService("s.Svc"));
  EXPECT_TRUE(mux->HasService("empty.Svc"));
  EXPECT_FALSE(mux->HasService("u.Svc"));
  EXPECT_TRUE(mux->HasServiceMethod("s.Svc", "A"));
  EXPECT_TRUE(mux->HasServiceMethod("s.Svc", "C"));
  EXPECT_FALSE(mux->HasServiceMethod("s.Svc", ""));
  EXPECT_FALSE(mux->HasServiceMethod("", "A"));
  EXPECT_FALSE(mux->HasServiceMethod("empty.Svc", "A"));
  EXPECT_FALSE(mux->HasServiceMethod("u.Svc", "A"));
}

TEST(Mux, NoFallbackDecidesIsNotFound) {
  Log log;
  auto mux = NewMux({Func("f", log, {false, nullptr})});
  EXPECT_EQ(mux->InvokeMethod("s", "m", nullptr), (InvokeResult{false, nullptr}));
  EXPECT_EQ(NewMux()->InvokeMethod("s", "m", nullptr), (InvokeResult{false, nullptr}));
}

TEST(Invokers, SliceFuncAndPrefix) {
  Log log;
  const Error boom = errors::New("boom");
  // A member that reports not found with an error makes the list report found with it.
  InvokerSlice slice({nullptr, Func("a", log, {false, nullptr}), Func("b", log, {false, boom}),
                      Func("c", log, {true, nullptr})});
  EXPECT_EQ(slice.InvokeMethod("s", "m", nullptr), (InvokeResult{true, boom}));
  EXPECT_EQ(log.calls, (std::vector<std::string>{"a:s/m", "b:s/m"}));
  EXPECT_EQ(InvokerSlice({Func("a", log, {false, nullptr})}).InvokeMethod("s", "m", nullptr),
            (InvokeResult{false, nullptr}));
  EXPECT_EQ(InvokerFunc(nullptr).InvokeMethod("s", "m", nullptr), (InvokeResult{false, nullptr}));

  struct Case {
    std::string id;
    std::vector<std::string> prefixes;
    std::string stripped, matched;
    // Whether the prefix invoker calls its inner invoker, and with which service id.
    bool called;
    std::string inner;
  } cases[] = {
      {"b/x.Svc", {"a/", "b/"}, "x.Svc", "b/", true, "x.Svc"},
      {"c/x.Svc", {"a/", "b/"}, "c/x.Svc", "", false, ""},
      {"c/x.Svc", {}, "c/x.Svc", "", true, "c/x.Svc"},
      // The first match wins, even when it is the empty prefix (which counts as no match).
      {"b/x.Svc", {"", "b/"}, "b/x.Svc", "", false, ""},
      {"ab/x", {"a", "ab/"}, "b/x", "a", true, "b/x"},
      // An id equal to a prefix becomes the empty id.
      {"b/", {"b/"}, "", "b/", true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto [stripped, matched] = CheckStripPrefix(c.id, c.prefixes);
    EXPECT_EQ(stripped, c.stripped);
    EXPECT_EQ(matched, c.matched);

    log.calls.clear();
    PrefixInvoker inv(Func("in", log, {true, nullptr}), c.prefixes);
    auto [found, err] = inv.InvokeMethod(c.id, "m", nullptr);
    EXPECT_EQ(found, c.called);
    EXPECT_FALSE(err);
    if (c.called) {
      EXPECT_EQ(log.calls, std::vector<std::string>{"in:" + c.inner + "/m"});
    } else {
      EXPECT_TRUE(log.calls.empty());
    }
  }
}

// A front server whose mux relays every unknown call to a back server over another client.
struct Relay {
  std::shared_ptr<Client> front;
  explicit Relay(std::shared_ptr<Invoker> back_invoker) {
    auto back = NewClient(NewServerPipe(NewServer(std::move(back_invoker))));
    front = NewClient(NewServerPipe(NewServer(NewMux({NewClientInvoker(back)}))));
  }
};

TEST(ClientInvoker, RelaysMessagesErrorsAndMissingClient) {
  EXPECT_EQ(ClientInvoker(nullptr).InvokeMethod("s", "m", nullptr), (InvokeResult{false, nullptr}));

  auto mux = NewMux();
  ASSERT_FALSE(test::VRPCRegisterEchoer(*mux, std::make_shared<test::EchoServer>()));
  auto failing = std::make_shared<InvokerFunc>(
      [](std::string_view service, std::string_view, const auto&) -> InvokeResult {
        if (service == "fail.Svc") return {true, errors::New("back end failed")};
        return {false, nullptr};
      });
  Relay relay(std::make_shared<InvokerSlice>(std::vector<std::shared_ptr<Invoker>>{mux, failing}));
  auto echo = test::NewVRPCEchoerClient(relay.front);

  // Three messages from the far side arrive in order, then a clean end.
  test::EchoMsg m;
  m.body = "abc";
  auto ss = echo->EchoServerStream(Background(), m).value();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ss->Recv().value().body, "abc");
  EXPECT_EQ(ss->Recv().error(), base::conn::Eof());
  ss->Close();

  // Requests travel too, and the sending direction's end reaches the far side.
  auto bidi = echo->EchoBidiStream(Background()).value();
  for (std::string s : {"one", "", "three"}) {
    m.body = s;
    ASSERT_FALSE(bidi->Send(m));
    EXPECT_EQ(bidi->Recv().value().body, s);
  }
  ASSERT_FALSE(bidi->CloseSend());
  EXPECT_EQ(bidi->Recv().error(), base::conn::Eof());
  bidi->Close();

  // The far call's error ends the relayed call with the same text.
  test::EchoMsg out;
  EXPECT_EQ(relay.front->ExecCall(Background(), "fail.Svc", "m", m, out).Message(),
            "back end failed");
  EXPECT_EQ(relay.front->ExecCall(Background(), "none.Svc", "m", m, out).Message(),
            "unimplemented");
}

}  // namespace
}  // namespace rpc::vrpc
