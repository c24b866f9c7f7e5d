// Stream RPC: unary round trips, streaming throughput and concurrent calls over the in-process
// pipe, the multiplexer over a Unix-domain socket and over TCP loopback, beside a raw socket
// ping-pong as the floor.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "base/task/task.h"
#include "platform/sock/sock.h"
#include "rpc/vrpc/echo_server.h"
#include "rpc/vrpc/server.h"
#include "rpc/yamux/yamux.h"

namespace {

using namespace rpc::vrpc;
using base::context::Background;
using rpc::vrpc::test::EchoMsg;

enum Transport { kPipe = 0, kUnix = 1, kTcp = 2 };

struct Link {
  std::shared_ptr<rpc::vrpc::test::VRPCEchoerClient> echo;
  std::shared_ptr<Server> server;
  std::shared_ptr<MuxedConn> a, b;
};

// One link per transport, made once and kept for the process.
Link& GetLink(int t) {
  static std::mutex mu;
  static std::map<int, Link> links;
  std::lock_guard lock(mu);
  auto it = links.find(t);
  if (it != links.end()) return it->second;
  Link& l = links[t];
  auto mux = NewMux();
  rpc::vrpc::test::VRPCRegisterEchoer(*mux, std::make_shared<rpc::vrpc::test::EchoServer>());
  l.server = NewServer(mux);
  if (t == kPipe) {
    l.echo = rpc::vrpc::test::NewVRPCEchoerClient(NewClient(NewServerPipe(l.server)));
    return l;
  }
  std::unique_ptr<base::conn::Conn> x, y;
  if (t == kUnix) {
    auto pair = platform::sock::Pair().value();
    x = std::move(pair.first);
    y = std::move(pair.second);
  } else {
    auto lis = platform::sock::ListenTcp("127.0.0.1:0").value();
    x = platform::sock::DialTcp(lis->Addr().address).value();
    y = lis->Accept(Background()).value();
  }
  l.a = NewMuxedConn(std::move(x), true).value();
  l.b = NewMuxedConn(std::move(y), false).value();
  base::task::Start(
      [server = l.server, conn = l.b] { server->AcceptMuxedConn(Background(), conn); });
  l.echo = rpc::vrpc::test::NewVRPCEchoerClient(NewClientWithMuxedConn(l.a));
  return l;
}

void BM_Unary(benchmark::State& state) {
  auto& l = GetLink(static_cast<int>(state.range(0)));
  EchoMsg m;
  m.body.assign(static_cast<size_t>(state.range(1)), 'x');
  for (auto _ : state) {
    auto out = l.echo->Echo(Background(), m);
    if (!out) state.SkipWithError(out.error().Message().c_str());
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_Unary)
    ->ArgNames({"transport", "bytes"})
    ->ArgsProduct({{kPipe, kUnix, kTcp}, {64, 1024, 1 << 20}})
    ->UseRealTime();

// One bidirectional stream: a task sends while the benchmark reads the echoes.
void BM_StreamThroughput(benchmark::State& state) {
  auto& l = GetLink(static_cast<int>(state.range(0)));
  EchoMsg m;
  m.body.assign(static_cast<size_t>(state.range(1)), 'x');
  auto s = l.echo->EchoBidiStream(Background()).value();
  const int64_t n = state.max_iterations;
  auto sent = base::wait::WaitCh::Make();
  base::task::Start([s, m, n, sent] {
    for (int64_t i = 0; i < n; ++i) {
      if (s->Send(m)) break;
    }
    sent.Close();
  });
  EchoMsg got;
  for (auto _ : state) {
    auto r = s->Recv();
    if (!r) {
      state.SkipWithError(r.error().Message().c_str());
      break;
    }
  }
  sent.Wait();
  s->Close();
  state.SetBytesProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_StreamThroughput)
    ->ArgNames({"transport", "bytes"})
    ->ArgsProduct({{kPipe, kUnix, kTcp}, {1024, 1 << 20}})
    ->UseRealTime();

// Unary calls per second with 1, 16 and 256 calls in flight at once.
void BM_Concurrent(benchmark::State& state) {
  auto& l = GetLink(static_cast<int>(state.range(0)));
  EchoMsg m;
  m.body.assign(64, 'x');
  for (auto _ : state) {
    auto out = l.echo->Echo(Background(), m);
    if (!out) state.SkipWithError(out.error().Message().c_str());
  }
}
BENCHMARK(BM_Concurrent)
    ->ArgName("transport")
    ->Arg(kPipe)
    ->Arg(kUnix)
    ->Arg(kTcp)
    ->Threads(1)
    ->Threads(16)
    ->Threads(256)
    ->UseRealTime();

// The floor: a raw ping-pong of the same bytes over a Unix-domain socket pair.
void BM_RawSocketPingPong(benchmark::State& state) {
  auto pair = platform::sock::Pair().value();
  std::shared_ptr<base::conn::Conn> a = std::move(pair.first), b = std::move(pair.second);
  const size_t size = static_cast<size_t>(state.range(0));
  auto done = base::wait::WaitCh::Make();
  base::task::Start([b, size, done] {
    std::vector<uint8_t> buf(size);
    while (!base::conn::ReadFull(*b, buf)) {
      if (b->Write(buf).err) break;
    }
    done.Close();
  });
  std::vector<uint8_t> buf(size, 'x');
  for (auto _ : state) {
    a->Write(buf);
    base::conn::ReadFull(*a, buf);
  }
  a->Close();
  b->Close();
  done.Wait();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_RawSocketPingPong)->Arg(64)->Arg(1024)->Arg(1 << 20)->UseRealTime();

// The multiplexer alone over a Unix-domain socket pair: a ping-pong of the same bytes on one
// stream (new_stream 0), or on a new stream per round trip (new_stream 1), which the echoing end
// closes after its answer.
void BM_MuxPingPong(benchmark::State& state) {
  namespace yamux = rpc::yamux;
  const size_t size = static_cast<size_t>(state.range(0));
  const bool per_trip = state.range(1) != 0;
  auto pair = platform::sock::Pair().value();
  auto cfg = NewYamuxConfig();
  auto client = yamux::Client(std::move(pair.first), cfg).value();
  auto server = yamux::Server(std::move(pair.second), cfg).value();
  auto done = base::wait::WaitCh::Make();
  base::task::Start([server, size, per_trip, done] {
    std::vector<uint8_t> buf(size);
    for (;;) {
      auto s = server->AcceptStream(Background());
      if (!s) break;
      while (!base::conn::ReadFull(**s, buf)) {
        if ((*s)->Write(buf).err) break;
        if (per_trip) break;
      }
      (*s)->Close();
    }
    done.Close();
  });
  std::vector<uint8_t> buf(size, 'x');
  std::shared_ptr<yamux::Stream> s;
  for (auto _ : state) {
    if (!s) s = client->OpenStream(Background()).value();
    s->Write(buf);
    if (base::conn::ReadFull(*s, buf)) {
      state.SkipWithError("read failed");
      break;
    }
    if (per_trip) {
      s->Close();
      s.reset();
    }
  }
  if (s) s->Close();
  client->Close();
  server->Close();
  done.Wait();
  state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_MuxPingPong)
    ->ArgNames({"bytes", "new_stream"})
    ->ArgsProduct({{64, 1024}, {0, 1}})
    ->UseRealTime();

// The floor of the in-process calls: a ping-pong between two threads over a mutex and a
// condition variable.
void BM_Plain_CondVarPingPong(benchmark::State& state) {
  std::mutex mu;
  std::condition_variable cv;
  bool ping = false, pong = false, stop = false;
  std::thread peer([&] {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return ping || stop; });
      if (stop) return;
      ping = false;
      pong = true;
      cv.notify_all();
    }
  });
  for (auto _ : state) {
    std::unique_lock lock(mu);
    ping = true;
    cv.notify_all();
    cv.wait(lock, [&] { return pong; });
    pong = false;
  }
  {
    std::lock_guard lock(mu);
    stop = true;
    cv.notify_all();
  }
  peer.join();
}
BENCHMARK(BM_Plain_CondVarPingPong)->UseRealTime();

}  // namespace
