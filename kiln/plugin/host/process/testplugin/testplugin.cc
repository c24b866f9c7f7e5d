// A native plugin of the process host's tests. Started with "exec-plugin", it dials its host,
// reads "data.txt" of its dist file system and the information of its host volume through the
// host's services, logs both on standard error and serves the echo service, whose bodies steer it:
//   "report"    answers "dist=<data.txt> volume=<volume id>"
//   "exit:N"    logs "level=warn exiting with N" and exits with status N at once
//   "spawn"     starts a process that waits forever and answers its pid
//   "redial"    dials its own pipe again and answers "refused" or "accepted"
//   "host:X"    answers what the host's echo service answers to X
//   other       answers the body (a plain echo)
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include "base/task/task.h"
#include "base/wait/wait.h"
#include "db/unixfs/errors/errors.h"
#include "db/unixfs/rpc/client/client.h"
#include "db/volume/rpc/rpc.pb.h"
#include "kiln/plugin/host/process/link.h"
#include "platform/pipe/pipe.h"
#include "rpc/vrpc/echo_test.pb.h"

namespace {

using base::context::Background;
namespace process = kiln::plugin::host::process;

std::optional<std::string> TestPluginEnv(std::string_view name) {
  const char* v = std::getenv(std::string(name).c_str());
  if (!v) return std::nullopt;
  return std::string(v);
}

void Log(const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(2, l.data(), l.size());
}

class PluginEcho final : public rpc::vrpc::test::VRPCEchoerServer {
 public:
  PluginEcho(std::function<std::string()> report, std::string instance_id,
             std::shared_ptr<rpc::vrpc::Client> host)
      : report_(std::move(report)), instance_id_(std::move(instance_id)), host_(std::move(host)) {}

  base::errors::Result<rpc::vrpc::test::EchoMsg> Echo(const base::context::Context&,
                                                const rpc::vrpc::test::EchoMsg& in) override {
    rpc::vrpc::test::EchoMsg out;
    if (in.body == "report") {
      out.body = report_();
    } else if (in.body.starts_with("exit:")) {
      int code = std::atoi(in.body.c_str() + 5);
      Log("level=warn exiting with " + std::to_string(code));
      std::_Exit(code);
    } else if (in.body == "spawn") {
      pid_t pid = ::fork();
      if (pid == 0) {
        for (;;) ::pause();
      }
      out.body = std::to_string(pid);
    } else if (in.body.starts_with("host:")) {
      rpc::vrpc::test::EchoMsg m;
      m.body = in.body.substr(5);
      auto r = rpc::vrpc::test::NewVRPCEchoerClient(host_)->Echo(base::context::Background(), m);
      out.body = r ? r->body : "error: " + r.error().Message();
    } else if (in.body == "redial") {
      out.body = "refused";
      auto conn = platform::pipe::Dial(process::PipePath(instance_id_));
      if (conn) {
        uint8_t b[1];
        auto r = (*conn)->Read(b);
        if (r.n > 0) out.body = "accepted";
      }
    } else {
      out.body = in.body;
    }
    return out;
  }
  base::errors::Error EchoServerStream(
      const rpc::vrpc::test::EchoMsg&,
      const std::shared_ptr<rpc::vrpc::test::VRPCEchoer_EchoServerStreamStream>&) override {
    return base::errors::New("unimplemented");
  }
  base::errors::Error EchoBidiStream(
      const std::shared_ptr<rpc::vrpc::test::VRPCEchoer_EchoBidiStreamStream>&) override {
    return base::errors::New("unimplemented");
  }

 private:
  const std::function<std::string()> report_;
  const std::string instance_id_;
  const std::shared_ptr<rpc::vrpc::Client> host_;
};

std::string ReadDist(const std::shared_ptr<rpc::vrpc::Client>& host) {
  auto fs = db::unixfs::rpc::client::BuildFSHandle(
      Background(), db::unixfs::rpc::wire::NewVRPCFSCursorServiceClientWithServiceID(
                        host, "plugin-dist/unixfs.rpc.FSCursorService"));
  if (!fs) return "error: " + fs.error().Message();
  auto found = (*fs)->LookupPath(Background(), "data.txt");
  if (found.err) {
    (*fs)->Release();
    return "error: " + found.err.Message();
  }
  std::string out;
  std::vector<uint8_t> buf(4096);
  for (int64_t off = 0;;) {
    auto [n, err] = found.handle->ReadAt(Background(), off, buf);
    out.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
    off += n;
    if (err || n == 0) break;
  }
  found.handle->Release();
  (*fs)->Release();
  return out;
}

std::string ReadVolumeID(const std::shared_ptr<rpc::vrpc::Client>& host) {
  auto vol = ::volume::rpc::NewVRPCProxyVolumeClientWithServiceID(
      host, "host-volume/volume.rpc.ProxyVolume");
  auto info = vol->GetVolumeInfo(Background(), ::volume::rpc::GetVolumeInfoRequest());
  if (!info) return "error: " + info.error().Message();
  return info->volume_info ? info->volume_info->volume_id : "none";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || std::string(argv[1]) != process::kExecPluginArg) {
    Log("usage: testplugin exec-plugin");
    return 64;
  }
  auto link = process::DialHost(TestPluginEnv);
  if (!link) {
    Log("level=error cannot reach the host: " + link.error().Message());
    return 65;
  }
  auto mux = rpc::vrpc::NewMux();
  // The host's services are called while the host's calls are served.
  auto host = link->host;
  auto echo = std::make_shared<PluginEcho>(
      [host] {
        std::string dist = ReadDist(host);
        std::string vol = ReadVolumeID(host);
        Log("level=info dist data: " + dist);
        Log("volume " + vol);
        return "dist=" + dist + " volume=" + vol;
      },
      link->info.instance_id, host);
  rpc::vrpc::test::VRPCRegisterEchoer(*mux, echo);
  rpc::vrpc::Server server(mux);
  base::errors::Error err = server.AcceptMuxedConn(Background(), link->conn);
  Log("level=info host connection ended: " + (err ? err.Message() : std::string("ok")));
  return 0;
}
