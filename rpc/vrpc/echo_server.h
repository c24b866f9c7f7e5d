// The echo service implementation of the tests and benchmarks.
#pragma once

#include "rpc/vrpc/echo_test.pb.h"

namespace rpc::vrpc::test {

inline EchoMsg Msg(std::string body) {
  EchoMsg m;
  m.body = std::move(body);
  return m;
}

class EchoServer final : public VRPCEchoerServer {
 public:
  base::errors::Result<EchoMsg> Echo(const base::context::Context&, const EchoMsg& in) override {
    return in;
  }
  base::errors::Error EchoServerStream(
      const EchoMsg& in, const std::shared_ptr<VRPCEchoer_EchoServerStreamStream>& strm) override {
    const size_t n = std::min<size_t>(in.body.size(), 10);
    for (size_t i = 0; i < n; ++i) {
      if (base::errors::Error err = strm->Send(in)) return err;
    }
    return nullptr;
  }
  base::errors::Error EchoBidiStream(
      const std::shared_ptr<VRPCEchoer_EchoBidiStreamStream>& strm) override {
    for (;;) {
      // A fresh message each time: decoding merges into what a message holds.
      auto m = strm->Recv();
      if (!m) return m.error() == base::conn::Eof() ? base::errors::Error() : m.error();
      if (base::errors::Error err = strm->Send(*m)) return err;
    }
  }
};

}  // namespace rpc::vrpc::test
