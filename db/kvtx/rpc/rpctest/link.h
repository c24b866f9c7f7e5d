// Test links for RPC services: a client joined to a server's invoker by an in-process pipe or by
// a multiplexed connection over a Unix-domain socket pair. A socket link serves its calls under
// a context that names the given caller (db/kvtx/rpc/server WithCaller), as a host names the
// process at the far end of a connection.
#pragma once

#include <memory>
#include <string>

#include "base/task/task.h"
#include "base/wait/wait.h"
#include "db/kvtx/rpc/server/server.h"
#include "platform/sock/sock.h"
#include "rpc/vrpc/server.h"

namespace db::kvtx::rpc::rpctest {

enum class Transport { kPipe, kUnix };

inline std::string TransportName(Transport t) { return t == Transport::kPipe ? "Pipe" : "Unix"; }

struct Link {
  std::shared_ptr<::rpc::vrpc::Client> client;
  std::shared_ptr<::rpc::vrpc::Server> server;
  std::shared_ptr<::rpc::vrpc::MuxedConn> client_conn, server_conn;
  base::context::CancelFunc cancel;
  base::wait::WaitCh served;

  // Ends the connection as a crashed or departed peer would.
  void Drop() {
    if (client_conn) client_conn->Close();
    if (server_conn) server_conn->Close();
  }
  ~Link() {
    cancel();
    Drop();
    if (!served.IsNull()) served.Wait();
  }
};

inline std::unique_ptr<Link> Connect(Transport t, std::shared_ptr<::rpc::vrpc::Invoker> invoker,
                                     std::string caller = "peer") {
  namespace vrpc = ::rpc::vrpc;
  auto link = std::make_unique<Link>();
  link->server = vrpc::NewServer(std::move(invoker));
  if (t == Transport::kPipe) {
    link->client = vrpc::NewClient(vrpc::NewServerPipe(link->server));
    return link;
  }
  auto pair = platform::sock::Pair().value();
  link->client_conn = vrpc::NewMuxedConn(std::move(pair.first), true).value();
  link->server_conn = vrpc::NewMuxedConn(std::move(pair.second), false).value();
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  link->cancel = cancel;
  link->served = base::wait::WaitCh::Make();
  base::task::Start([server = link->server, conn = link->server_conn,
                     ctx = server::WithCaller(ctx, caller), ch = link->served] {
    server->AcceptMuxedConn(ctx, conn);
    ch.Close();
  });
  link->client = vrpc::NewClientWithMuxedConn(link->client_conn);
  return link;
}

}  // namespace db::kvtx::rpc::rpctest
