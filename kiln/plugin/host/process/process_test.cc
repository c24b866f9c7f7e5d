#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "base/log/log.h"
#include "base/task/task.h"
#include "db/unixfs/handle_testing.h"
#include "db/unixfs/rpc/server/server.h"
#include "db/volume/rpc/server/proxy.h"
#include "db/volume/testing/testing.h"
#include "kiln/plugin/host/process/controller.h"
#include "kiln/plugin/host/process/link.h"
#include "kiln/plugin/host/server.h"
#include "net/hash/hash.h"
#include "platform/pipe/pipe.h"
#include "platform/proc/child.h"
#include "platform/proc/proc.h"
#include "rpc/vrpc/echo_test.pb.h"
#include "util/ccontainer/ccontainer.h"

namespace kiln::plugin::host::process {
namespace {

namespace fs = std::filesystem;
using base::context::Background;
using db::unixfs::testing::At;
using db::unixfs::testing::Bytes;

const db::unixfs::NodeTypeFlags kTestFile(false, true, false);

// A state and a dist folder, removed with everything in them.
struct HostFolders {
  fs::path base;
  HostFolders() {
    std::string tmpl = (fs::temp_directory_path() / "ost-process-host-XXXXXX").string();
    base = ::mkdtemp(tmpl.data());
    fs::create_directories(base / "s");
    fs::create_directories(base / "d");
  }
  ~HostFolders() { fs::remove_all(base); }
  std::string state() const { return (base / "s").string(); }
  std::string dist() const { return (base / "d").string(); }
};

// The plugin's files in a memory file system, the host mux with the plugin's volume and its
// dist file system, and a host over fresh folders.
struct HostFixture : db::unixfs::testing::HandleFixture {
  HostFolders dirs;
  std::shared_ptr<base::log::MemorySink> logs = std::make_shared<base::log::MemorySink>();
  base::log::Logger le = base::log::Logger(logs);
  std::shared_ptr<ProcessHost> host = NewProcessHost(le, dirs.state(), dirs.dist()).value();
  std::shared_ptr<db::volume::testing::MemVolume> vol =
      std::make_shared<db::volume::testing::MemVolume>();
  std::shared_ptr<rpc::vrpc::Mux> mux = rpc::vrpc::NewMux();
  // The tree as the plugin's dist file-system service serves it.
  db::unixfs::FSHandlePtr served = db::unixfs::NewFSHandle(fs);
  std::shared_ptr<db::unixfs::rpc::server::FSCursorService> dist_svc;
  // The plugin's client while its connection is up.
  std::shared_ptr<::util::ccontainer::CContainer<std::shared_ptr<rpc::vrpc::Client>>> plugin =
      std::make_shared<::util::ccontainer::CContainer<std::shared_ptr<rpc::vrpc::Client>>>();
  std::atomic<int> inits{0}, drops{0};

  HostFixture() {
    auto pv = db::volume::rpc::server::NewProxyVolume(ctx, vol);
    EXPECT_FALSE(db::volume::rpc::server::RegisterProxyVolumeWithPrefix(*mux, pv, "host-volume/"));
    dist_svc = db::unixfs::rpc::server::NewFSCursorServiceWithHandle(served);
    EXPECT_FALSE(mux->Register(db::unixfs::rpc::wire::NewVRPCFSCursorServiceHandler(
        dist_svc, "plugin-dist/unixfs.rpc.FSCursorService")));
  }

  ~HostFixture() {
    dist_svc->Release(true);
    served->Release();
  }

  void File(const std::string& name, std::string_view content, db::unixfs::FileMode perm = 0644) {
    auto slash = name.rfind('/');
    db::unixfs::FSHandlePtr dir = root->Clone(ctx).value();
    std::string leaf = name;
    if (slash != std::string::npos) {
      dir->Release();
      dir = root->MkdirAllPathLookup(ctx, name.substr(0, slash), 0755, At(1)).value();
      leaf = name.substr(slash + 1);
    }
    auto existing = dir->Lookup(ctx, leaf);
    if (existing) {
      (*existing)->Release();
      ASSERT_FALSE(dir->Remove(ctx, {leaf}, At(2)));
    }
    ASSERT_FALSE(dir->Mknod(ctx, false, {leaf}, kTestFile, perm, At(1)));
    auto h = dir->Lookup(ctx, leaf).value();
    if (!content.empty()) {
      ASSERT_FALSE(h->WriteAt(ctx, 0, Bytes(content), At(1)));
    }
    ASSERT_FALSE(h->Sync(ctx));
    h->Release();
    dir->Release();
  }
  // An entrypoint script; "$TESTPLUGIN" in it names the tests' native plugin.
  void Script(const std::string& name, const std::string& body) {
    std::string text = "#!/bin/sh\nTESTPLUGIN=" + std::string(OST_TEST_PLUGIN) + "\n" + body + "\n";
    File(name, text, 0755);
  }

  root::ExecutePluginRequest Request(std::string entry, std::string plugin_id = "test-plugin",
                                     std::string manifest_root = "") {
    root::ExecutePluginRequest req;
    req.plugin_id = std::move(plugin_id);
    req.instance_key = "ik";
    req.manifest_root = std::move(manifest_root);
    req.entrypoint = std::move(entry);
    req.dist = root;
    req.host_mux = mux;
    req.rpc_init = [this](const std::shared_ptr<rpc::vrpc::Client>& c) {
      (c ? inits : drops)++;
      plugin->SetValue(c);
      return base::errors::Error();
    };
    return req;
  }

  // A FIFO in the plugin's state folder; the plugin script writes to it.
  std::string Fifo(const std::string& plugin_id, const std::string& name) {
    fs::path p = fs::path(dirs.state()) / plugin_id / name;
    fs::create_directories(p.parent_path());
    EXPECT_EQ(::mkfifo(p.c_str(), 0600), 0);
    return p.string();
  }
  static std::string ReadFifo(const std::string& path) {
    std::ifstream in(path);
    std::string s;
    std::getline(in, s);
    return s;
  }
  static void WriteFifo(const std::string& path, const std::string& text) {
    std::ofstream(path) << text << "\n";
  }

  std::string Echo(const std::shared_ptr<rpc::vrpc::Client>& c, const std::string& body) {
    auto r = rpc::vrpc::test::NewVRPCEchoerClient(c)->Echo(Background(), [&] {
      rpc::vrpc::test::EchoMsg m;
      m.body = body;
      return m;
    }());
    return r ? r->body : "error: " + r.error().Message();
  }
};

// Runs ExecutePlugin on a task of its own; the result arrives on the channel.
struct Running {
  base::chan::Chan<base::errors::Error> done = base::chan::Chan<base::errors::Error>::Make(1);
  std::pair<base::context::Context, base::context::CancelFunc> ctx =
      base::context::WithCancel(Background());
  Running(HostFixture& f, root::ExecutePluginRequest req) {
    base::task::Start([&f, req = std::move(req), c = ctx.first, d = done] {
      d.TrySend(f.host->ExecutePlugin(c, req));
    });
  }
  base::errors::Error Wait() { return *done.Recv(Background()).value(); }
};

TEST(ProcessHostConfig, ValidateAndFolders) {
  Config conf;
  conf.state_dir = "rel";
  conf.dist_dir = "/abs";
  EXPECT_EQ(ProcessConfig(conf).Validate().Message(), "state dir: must be absolute path");
  conf.state_dir = "/abs";
  conf.dist_dir = "rel";
  EXPECT_EQ(ProcessConfig(conf).Validate().Message(), "dist dir: must be absolute path");
  auto missing = NewProcessHost(base::log::Logger(std::make_shared<base::log::MemorySink>()),
                                "/nonexistent-ost/s", "/tmp");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("state dir: ")) << missing.error().Message();
  auto f = NewFactory(nullptr);
  EXPECT_EQ(f->GetConfigID(), "kiln/plugin/host/process");
}

TEST(ProcessHostInputs, CleanEntrypointAndKeys) {
  EXPECT_EQ(*CleanEntrypoint("bin\\.\\x/../plugin"), "bin/plugin");
  for (const char* bad : {"", "/abs", "../up", "a/../../up", "."}) {
    EXPECT_FALSE(CleanEntrypoint(bad)) << bad;
  }
  EXPECT_EQ(CheckoutKey("p", ""), "p");
  EXPECT_EQ(CheckoutKey("p", "r"), "p/manifest/r");
}

TEST(ProcessHostInputs, RefusedBeforeTouchingTheDisk) {
  HostFixture f;
  EXPECT_TRUE(f.host->ExecutePlugin(Background(), f.Request("../x")));
  EXPECT_TRUE(f.host->ExecutePlugin(Background(), f.Request("x", "Bad Id")));
  EXPECT_TRUE(f.host->ExecutePlugin(Background(), f.Request("x", "p", "not-base58-0OIl")));
  EXPECT_TRUE(fs::is_empty(f.dirs.dist()));
  EXPECT_TRUE(fs::is_empty(f.dirs.state()));
  ASSERT_FALSE(f.root->MkdirAllPath(f.ctx, "folder", 0755, At(1)));
  auto err = f.host->ExecutePlugin(Background(), f.Request("folder"));
  EXPECT_TRUE(err.Message().starts_with("entrypoint must be an executable regular file: d"))
      << err.Message();
  EXPECT_TRUE(f.host->ExecutePlugin(Background(), f.Request("missing")).Message().starts_with(
      "entrypoint"));
}

TEST(ProcessHostPlugin, ServesCallsTheHostAndExits) {
  HostFixture f;
  f.File("data.txt", "hello from dist");
  f.Script("bin/plugin", "exec \"$TESTPLUGIN\" \"$@\"");
  Running run(f, f.Request("bin/plugin"));
  auto c = f.plugin->WaitValue(Background()).value();
  EXPECT_EQ(f.Echo(c, "ping"), "ping");
  EXPECT_EQ(f.Echo(c, "report"), "dist=hello from dist volume=" + f.vol->GetID());
  if (::testing::Test::HasFailure()) {
    for (const auto& e : f.logs->Entries()) std::cerr << e.message << "\n";
  }
  // The pipe has gone: neither the child nor anyone else reaches it again.
  EXPECT_EQ(f.Echo(c, "redial"), "refused");
  // Start information: the file in the checkout and the variables agree.
  fs::path checkout = fs::path(f.dirs.dist()) / "test-plugin";
  std::ifstream in(checkout / ".plugin-start-info");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  auto info = UnmarshalJsonBase64(text).value();
  EXPECT_EQ(info.plugin_id, "test-plugin");
  EXPECT_EQ(info.instance_key, "ik");
  EXPECT_EQ(info.instance_id.size(), 8u);
  struct stat st{};
  ASSERT_EQ(::stat((checkout / ".plugin-start-info").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((checkout / "bin/plugin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  f.Echo(c, "exit:0");
  EXPECT_FALSE(run.Wait());
  EXPECT_EQ(f.inits.load(), 1);
  EXPECT_EQ(f.drops.load(), 1);
  auto snap = f.host->PackageStatusSnapshot();
  ASSERT_EQ(snap->Packages.size(), 1u);
  EXPECT_TRUE(snap->Packages[0].Materialized);
  EXPECT_EQ(snap->Packages[0].LastAction, "sync");
}

TEST(ProcessHostPlugin, ErrorExitReportsTheTailAndProtocolMismatch) {
  HostFixture f;
  f.Script("run", "i=1; while [ $i -le 25 ]; do echo \"line $i\" >&2; i=$((i+1)); done; exit 2");
  auto err = f.host->ExecutePlugin(Background(), f.Request("run"));
  EXPECT_EQ(err.Message(), "exit status 2");
  f.Script("run",
           "echo 'level=error complete initial capability registration: proto: bad' >&2; exit 1");
  err = f.host->ExecutePlugin(Background(), f.Request("run"));
  const auto* spe = base::errors::As<StartupProtocolError>(err);
  ASSERT_TRUE(spe) << err.Message();
  EXPECT_TRUE(spe->host_build().starts_with("sha256:")) << spe->host_build();
  EXPECT_TRUE(spe->plugin_build().starts_with("test-plugin manifest= sha256:"))
      << spe->plugin_build();
  EXPECT_TRUE(err.Message().ends_with(
      "stopped until the manifest changes: level=error complete initial capability "
      "registration: proto: bad"))
      << err.Message();
  f.Script("run", "echo 'level=warn noisy' >&2; exit 0");
  EXPECT_FALSE(f.host->ExecutePlugin(Background(), f.Request("run")));
}

TEST(ProcessHostPlugin, MirrorKeepsAnUnchangedExecutableAndDropsStaleFiles) {
  HostFixture f;
  f.File("old.txt", "x");
  f.Script("run", "exit 0");
  ASSERT_FALSE(f.host->ExecutePlugin(Background(), f.Request("run")));
  fs::path checkout = fs::path(f.dirs.dist()) / "test-plugin";
  ASSERT_TRUE(fs::exists(checkout / "old.txt"));
  struct stat before{};
  ::stat((checkout / "run").c_str(), &before);
  ASSERT_FALSE(f.root->Remove(f.ctx, {"old.txt"}, At(3)));
  ASSERT_FALSE(f.host->ExecutePlugin(Background(), f.Request("run")));
  EXPECT_FALSE(fs::exists(checkout / "old.txt"));
  struct stat after{};
  ::stat((checkout / "run").c_str(), &after);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not rewritten
  f.Script("run", "exit 3");
  EXPECT_EQ(f.host->ExecutePlugin(Background(), f.Request("run")).Message(), "exit status 3");
  struct stat changed{};
  ::stat((checkout / "run").c_str(), &changed);
  EXPECT_NE(before.st_ino, changed.st_ino);  // replaced by a rename
  for (const auto& e : fs::directory_iterator(f.dirs.dist())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".entrypoint-"));
  }
}

TEST(ProcessHostPlugin, CancelEndsTheWholeGroup) {
  HostFixture f;
  std::string ready = f.Fifo("test-plugin", "ready");
  f.Script("run", "sleep 1000 & echo \"$$ $!\" > \"$KILN_PLUGIN_STATE_PATH/ready\"; wait");
  Running run(f, f.Request("run"));
  std::istringstream pids(HostFixture::ReadFifo(ready));
  uint32_t child = 0, grandchild = 0;
  pids >> child >> grandchild;
  ASSERT_TRUE(::platform::proc::Alive(child));
  ASSERT_TRUE(::platform::proc::Alive(grandchild));
  run.ctx.second();
  EXPECT_TRUE(base::errors::Is(run.Wait(), base::context::Canceled()));
  EXPECT_FALSE(::platform::proc::Alive(child));
  auto gc = ::platform::proc::Process::Open(grandchild);
  if (gc) {
    EXPECT_FALSE(gc->Wait(Background()));
  }
}

TEST(ProcessHostPlugin, PipeRefusesOtherLocalClients) {
  HostFixture f;
  f.File("data.txt", "d");
  std::string ready = f.Fifo("test-plugin", "ready");
  std::string go = f.Fifo("test-plugin", "go");
  f.Script("run",
           "echo $$ > \"$KILN_PLUGIN_STATE_PATH/ready\"; read x < \"$KILN_PLUGIN_STATE_PATH/go\"; "
           "exec \"$TESTPLUGIN\" \"$@\"");
  Running run(f, f.Request("run"));
  HostFixture::ReadFifo(ready);
  auto info = UnmarshalJsonBase64([&] {
                std::ifstream in(fs::path(f.dirs.dist()) / "test-plugin" / ".plugin-start-info");
                return std::string((std::istreambuf_iterator<char>(in)), {});
              }()).value();
  // This test process knows the pipe's name but is not the child: closed unseen.
  auto stranger = ::platform::pipe::Dial(PipePath(info.instance_id));
  ASSERT_TRUE(stranger) << stranger.error().Message();
  uint8_t b[1];
  EXPECT_EQ((*stranger)->Read(b).n, 0u);
  HostFixture::WriteFifo(go, "go");
  auto c = f.plugin->WaitValue(Background()).value();
  EXPECT_EQ(f.Echo(c, "ping"), "ping");
  f.Echo(c, "exit:0");
  EXPECT_FALSE(run.Wait());
}

TEST(ProcessHostPlugin, KilledHostLeavesNoChild) {
#if defined(__SANITIZE_THREAD__)
  // The host runs in a forked copy of this process, which starts threads: ThreadSanitizer does
  // not support that. The plain and address-sanitizer runs cover it.
  GTEST_SKIP() << "threads after fork";
#endif
  HostFixture f;
  std::string ready = f.Fifo("test-plugin", "ready");
  f.Script("run", "echo $$ > \"$KILN_PLUGIN_STATE_PATH/ready\"; exec sleep 1000");
  pid_t host_pid = ::fork();
  if (host_pid == 0) {
    f.host->ExecutePlugin(Background(), f.Request("run"));
    ::_exit(0);
  }
  ASSERT_GT(host_pid, 0);
  uint32_t child = static_cast<uint32_t>(std::stoul(HostFixture::ReadFifo(ready)));
  auto proc = ::platform::proc::Process::Open(child);
  ASSERT_TRUE(proc);
  ::kill(host_pid, SIGKILL);
  int status = 0;
  ::waitpid(host_pid, &status, 0);
  EXPECT_FALSE(proc->Wait(Background()));
  EXPECT_FALSE(::platform::proc::Alive(child));
}

TEST(ProcessHostPlugins, ListDeleteAndPrune) {
  HostFixture f;
  fs::create_directories(fs::path(f.dirs.dist()) / "Bad Name");
  fs::create_directories(fs::path(f.dirs.dist()) / "good-one");
  std::ofstream(fs::path(f.dirs.dist()) / "file");
  EXPECT_EQ(*f.host->ListPlugins(Background()), (std::vector<std::string>{"good-one"}));
  f.Script("run", "exit 0");
  // Two manifest roots of one plugin: the second run prunes the first's checkout.
  auto root_text = [](char c) {
    net::hash::Hash h = net::hash::NewHash(net::hash::HashType_SHA256, std::string(32, c));
    return net::hash::MarshalString(&h);
  };
  const std::string r1 = root_text('a'), r2 = root_text('b');
  ASSERT_FALSE(f.host->ExecutePlugin(Background(), f.Request("run", "test-plugin", r1)));
  ASSERT_TRUE(fs::exists(fs::path(f.dirs.dist()) / "test-plugin/manifest" / r1));
  ASSERT_FALSE(f.host->ExecutePlugin(Background(), f.Request("run", "test-plugin", r2)));
  EXPECT_FALSE(fs::exists(fs::path(f.dirs.dist()) / "test-plugin/manifest" / r1));
  EXPECT_TRUE(fs::exists(fs::path(f.dirs.dist()) / "test-plugin/manifest" / r2));
  EXPECT_FALSE(f.host->DeletePlugin(Background(), "test-plugin"));
  EXPECT_FALSE(fs::exists(fs::path(f.dirs.dist()) / "test-plugin"));
  EXPECT_FALSE(fs::exists(fs::path(f.dirs.state()) / "test-plugin"));
  EXPECT_TRUE(f.host->DeletePlugin(Background(), "Bad"));
  EXPECT_FALSE(f.host->InvalidatePluginDist(Background(), "good-one"));
  auto snap = f.host->PackageStatusSnapshot();
  ASSERT_EQ(snap->Packages.size(), 2u);
  EXPECT_EQ(snap->Packages[0].PluginID, "good-one");
  EXPECT_TRUE(snap->Packages[0].Invalidated);
}

}  // namespace
}  // namespace kiln::plugin::host::process
