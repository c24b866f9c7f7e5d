// The echo service over gRPC C++ from Debian, beside the stream RPC benchmark (rpc_bench.cc):
// unary round trips and bidirectional streaming over a Unix-domain socket and TCP loopback.
#include <benchmark/benchmark.h>
#include <grpcpp/grpcpp.h>

#include <map>
#include <mutex>
#include <thread>

#include "grpc_echo.grpc.pb.h"

namespace {

class EchoImpl final : public benchgrpc::Echoer::Service {
  grpc::Status Echo(grpc::ServerContext*, const benchgrpc::EchoMsg* in,
                    benchgrpc::EchoMsg* out) override {
    *out = *in;
    return grpc::Status::OK;
  }
  grpc::Status EchoBidiStream(
      grpc::ServerContext*,
      grpc::ServerReaderWriter<benchgrpc::EchoMsg, benchgrpc::EchoMsg>* strm) override {
    benchgrpc::EchoMsg m;
    while (strm->Read(&m)) {
      if (!strm->Write(m)) break;
    }
    return grpc::Status::OK;
  }
};

struct Link {
  std::unique_ptr<grpc::Server> server;
  std::unique_ptr<benchgrpc::Echoer::Stub> stub;
};

Link& GetLink(int t) {
  static std::mutex mu;
  static std::map<int, Link> links;
  static EchoImpl impl;
  std::lock_guard lock(mu);
  auto it = links.find(t);
  if (it != links.end()) return it->second;
  Link& l = links[t];
  const std::string addr = t == 1 ? "unix:/tmp/ost-grpc-bench.sock" : "127.0.0.1:0";
  grpc::ServerBuilder b;
  int port = 0;
  b.AddListeningPort(addr, grpc::InsecureServerCredentials(), t == 1 ? nullptr : &port);
  b.SetMaxReceiveMessageSize(16 << 20);
  b.RegisterService(&impl);
  l.server = b.BuildAndStart();
  grpc::ChannelArguments args;
  args.SetMaxReceiveMessageSize(16 << 20);
  auto ch = grpc::CreateCustomChannel(t == 1 ? addr : "127.0.0.1:" + std::to_string(port),
                                      grpc::InsecureChannelCredentials(), args);
  l.stub = benchgrpc::Echoer::NewStub(ch);
  return l;
}

void BM_GrpcUnary(benchmark::State& state) {
  auto& l = GetLink(static_cast<int>(state.range(0)));
  benchgrpc::EchoMsg m, out;
  m.set_body(std::string(static_cast<size_t>(state.range(1)), 'x'));
  for (auto _ : state) {
    grpc::ClientContext ctx;
    if (!l.stub->Echo(&ctx, m, &out).ok()) state.SkipWithError("call failed");
  }
  state.SetBytesProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_GrpcUnary)
    ->ArgNames({"transport", "bytes"})
    ->ArgsProduct({{1, 2}, {1024, 1 << 20}})
    ->UseRealTime();

void BM_GrpcStreamThroughput(benchmark::State& state) {
  auto& l = GetLink(static_cast<int>(state.range(0)));
  benchgrpc::EchoMsg m, got;
  m.set_body(std::string(static_cast<size_t>(state.range(1)), 'x'));
  grpc::ClientContext ctx;
  auto s = l.stub->EchoBidiStream(&ctx);
  const int64_t n = state.max_iterations;
  std::thread sender([&] {
    for (int64_t i = 0; i < n; ++i) {
      if (!s->Write(m)) break;
    }
    s->WritesDone();
  });
  for (auto _ : state) {
    if (!s->Read(&got)) {
      state.SkipWithError("read failed");
      break;
    }
  }
  sender.join();
  s->Finish();
  state.SetBytesProcessed(state.iterations() * state.range(1));
}
BENCHMARK(BM_GrpcStreamThroughput)
    ->ArgNames({"transport", "bytes"})
    ->ArgsProduct({{1, 2}, {1024, 1 << 20}})
    ->UseRealTime();

void BM_GrpcConcurrent(benchmark::State& state) {
  auto& l = GetLink(static_cast<int>(state.range(0)));
  benchgrpc::EchoMsg m, out;
  m.set_body(std::string(64, 'x'));
  for (auto _ : state) {
    grpc::ClientContext ctx;
    if (!l.stub->Echo(&ctx, m, &out).ok()) state.SkipWithError("call failed");
  }
}
BENCHMARK(BM_GrpcConcurrent)
    ->ArgName("transport")
    ->Arg(1)
    ->Arg(2)
    ->Threads(1)
    ->Threads(16)
    ->Threads(256)
    ->UseRealTime();

}  // namespace
