// The calling side: clients that run each call on a stream of their own, client sets and
// prefix clients.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "rpc/vrpc/packet_rw.h"
#include "rpc/vrpc/stream.h"

namespace rpc::vrpc {

// Opens the byte stream of one new call: starts a task that reads its frames into the data
// handler and then calls the close handler once, and returns the writer of the stream.
using OpenStreamFunc = std::function<Result<std::shared_ptr<PacketWriter>>(
    const base::context::Context& ctx, DataHandler data, CloseHandler close)>;

class Client {
 public:
  virtual ~Client() = default;
  // A unary call: the request travels in the start packet; the first response fills out.
  virtual Error ExecCall(const base::context::Context& ctx, std::string_view service,
                         std::string_view method, const Message& in, Message& out) = 0;
  // A streaming call, with an optional first message sent in the start packet.
  virtual Result<std::shared_ptr<Stream>> NewStream(const base::context::Context& ctx,
                                                    std::string_view service,
                                                    std::string_view method,
                                                    const Message* first) = 0;
};

std::shared_ptr<Client> NewClient(OpenStreamFunc open_stream);
// Tries its members in order: on to the next after "unimplemented" or after a cancellation while
// ctx lives.
std::shared_ptr<Client> NewClientSet(std::vector<std::shared_ptr<Client>> clients);
// Accepts only service ids with one of the prefixes, and strips it.
std::shared_ptr<Client> NewPrefixClient(std::shared_ptr<Client> client,
                                        std::vector<std::string> prefixes);

}  // namespace rpc::vrpc
