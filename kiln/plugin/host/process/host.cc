#include "kiln/plugin/host/process/host.h"

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "base/chan/chan.h"
#include "base/task/task.h"
#include "base/wait/wait.h"
#include "db/unixfs/errors/errors.h"
#include "db/unixfs/handle.h"
#include "db/unixfs/sync/sync.h"
#include "kiln/platform/platform.h"
#include "kiln/plugin/host/process/link.h"
#include "kiln/plugin/host/server.h"
#include "kiln/plugin/pluginid/pluginid.h"
#include "kiln/util/childout/childout.h"
#include "kiln/util/pipelisten/pipelisten.h"
#include "net/hash/sha256/sha256.h"
#include "net/util/randstring/randstring.h"
#include "platform/proc/child.h"
#include "platform/proc/proc.h"
#include "rpc/vrpc/server.h"

namespace kiln::plugin::host::process {

namespace fs = std::filesystem;
namespace errors = base::errors;
using db::unixfs::FSHandlePtr;

namespace {

Error FsError(const std::string& op, const fs::path& p, const std::error_code& ec) {
  return errors::Errorf("{} {}: {}", op, p.string(), ec.message());
}

Error MakeDirs(const fs::path& p) {
  std::error_code ec;
  fs::create_directories(p, ec);
  if (ec) return FsError("mkdir", p, ec);
  fs::permissions(p, fs::perms(0755), ec);
  if (ec) return FsError("chmod", p, ec);
  return nullptr;
}

// The error a stderr tail line marks as a start-up protocol mismatch.
bool IsProtocolLine(const std::string& line) {
  return line.find("complete initial capability registration:") != std::string::npos &&
         line.find("proto:") != std::string::npos;
}

// The host's own executable path, when it can be found.
std::optional<std::string> SelfExecutable() {
  auto exe = ::platform::proc::Executable();
  if (!exe) return std::nullopt;
  return *exe;
}

// Calls the init callback and forgives an empty one.
Error CallRpcInit(const root::PluginRpcInitCb& cb, const std::shared_ptr<rpc::vrpc::Client>& c) {
  return cb ? cb(c) : Error();
}

}  // namespace

std::string CheckoutKey(const std::string& plugin_id, const std::string& manifest_root) {
  if (manifest_root.empty()) return plugin_id;
  return plugin_id + std::string(pluginid::kManifestSeparator) + manifest_root;
}

Result<std::string> CleanEntrypoint(const std::string& entrypoint) {
  std::string in = entrypoint;
  std::replace(in.begin(), in.end(), '\\', '/');
  if (in.empty() || in.front() == '/') {
    return errors::Fail(errors::Errorf("entrypoint must be a relative path: {}", entrypoint));
  }
  std::vector<std::string> parts;
  size_t at = 0;
  while (at <= in.size()) {
    size_t next = in.find('/', at);
    if (next == std::string::npos) next = in.size();
    std::string part = in.substr(at, next - at);
    at = next + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) {
        return errors::Fail(
            errors::Errorf("entrypoint must not leave the plugin folder: {}", entrypoint));
      }
      parts.pop_back();
      continue;
    }
    parts.push_back(std::move(part));
  }
  if (parts.empty()) {
    return errors::Fail(errors::Errorf("entrypoint must name a file: {}", entrypoint));
  }
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "/") + p;
  return out;
}

Result<bool> SameFileContent(const std::string& a, const std::string& b) {
  std::error_code ec;
  if (!fs::exists(b, ec)) return false;
  auto sa = fs::file_size(a, ec);
  if (ec) return errors::Fail(FsError("stat", a, ec));
  auto sb = fs::file_size(b, ec);
  if (ec) return errors::Fail(FsError("stat", b, ec));
  if (sa != sb) return false;
  std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
  if (!fa) return errors::Fail(errors::Errorf("open {}: cannot read", a));
  if (!fb) return errors::Fail(errors::Errorf("open {}: cannot read", b));
  constexpr size_t kBlock = 1 << 20;
  std::vector<char> ba(kBlock), bb(kBlock);
  for (;;) {
    fa.read(ba.data(), kBlock);
    fb.read(bb.data(), kBlock);
    if (fa.bad()) return errors::Fail(errors::Errorf("read {}: failed", a));
    if (fb.bad()) return errors::Fail(errors::Errorf("read {}: failed", b));
    auto na = fa.gcount(), nb = fb.gcount();
    if (na != nb || !std::equal(ba.begin(), ba.begin() + na, bb.begin())) return false;
    if (static_cast<size_t>(na) < kBlock) return true;
  }
}

std::string BuildIdentity(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return path + " (identity unavailable: open " + path + ": cannot read)";
  auto h = net::hash::sha256::New();
  std::vector<char> buf(1 << 20);
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    h->Write(std::string_view(buf.data(), static_cast<size_t>(in.gcount())));
  }
  if (in.bad()) return path + " (identity unavailable: read " + path + ": failed)";
  std::string digest;
  h->Sum(digest);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "sha256:";
  for (unsigned char c : digest) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

Error ClassifyStartupFailure(const std::string& plugin_id, const std::string& manifest_root,
                             const std::string& program, const std::vector<std::string>& tail,
                             Error err) {
  auto it = std::find_if(tail.begin(), tail.end(), IsProtocolLine);
  if (it == tail.end()) return err;
  auto self = SelfExecutable();
  std::string host_build = self ? BuildIdentity(*self) : "unavailable";
  std::string plugin_build =
      plugin_id + " manifest=" + manifest_root + " " + BuildIdentity(program);
  return NewStartupProtocolError(std::move(host_build), std::move(plugin_build),
                                 errors::New(*it));
}

ProcessHost::ProcessHost(base::log::Logger le, std::string state_dir, std::string dist_dir)
    : le_(std::move(le)),
      state_dir_(std::move(state_dir)),
      dist_dir_(std::move(dist_dir)),
      platform_id_(kiln::platform::NativePlatform{}.GetPlatformID()),
      status_ctr_(std::make_shared<::util::ccontainer::CContainer<SnapshotPtr>>(
          SnapshotPtr(), [](const SnapshotPtr& a, const SnapshotPtr& b) {
            if (!a || !b) return !a && !b;
            return *a == *b;
          })) {}

Result<std::shared_ptr<ProcessHost>> NewProcessHost(base::log::Logger le, std::string state_dir,
                                                    std::string dist_dir) {
  std::error_code ec;
  (void)fs::status(state_dir, ec);
  if (ec) return errors::Fail(errors::Wrap(FsError("stat", state_dir, ec), "state dir"));
  (void)fs::status(dist_dir, ec);
  if (ec) return errors::Fail(errors::Wrap(FsError("stat", dist_dir, ec), "dist dir"));
  return std::make_shared<ProcessHost>(std::move(le), std::move(state_dir), std::move(dist_dir));
}

Error ProcessHost::Execute(const Context& ctx) {
  base::wait::Select({ctx.OnDone()});
  return nullptr;
}

Result<std::vector<std::string>> ProcessHost::ListPlugins(const Context&) {
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(dist_dir_, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec) return errors::Fail(FsError("list", dist_dir_, ec));
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  std::vector<std::string> out;
  for (const auto& e : entries) {
    if (!e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    if (pluginid::Validate(name, false)) {
      le_.Warnf("ignoring unknown directory in plugin bins dir: {}", name);
      continue;
    }
    out.push_back(std::move(name));
  }
  return out;
}

Error ProcessHost::DeletePlugin(const Context&, const std::string& plugin_id) {
  if (Error err = pluginid::Validate(plugin_id, false)) return err;
  std::error_code ec_dist, ec_state;
  fs::remove_all(fs::path(dist_dir_) / plugin_id, ec_dist);
  fs::remove_all(fs::path(state_dir_) / plugin_id, ec_state);
  if (ec_dist) return FsError("remove", fs::path(dist_dir_) / plugin_id, ec_dist);
  if (ec_state) return FsError("remove", fs::path(state_dir_) / plugin_id, ec_state);
  return nullptr;
}

Error ProcessHost::InvalidatePluginDist(const Context& ctx, const std::string& plugin_id) {
  fs::path dir = fs::path(dist_dir_) / plugin_id;
  if (Error err = ctx.Err()) {
    RecordStatus(plugin_id, dir.string(), false, false, "invalidate", err);
    return err;
  }
  if (Error err = pluginid::Validate(plugin_id, false)) {
    RecordStatus(plugin_id, dir.string(), false, false, "invalidate", err);
    return err;
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  Error err = ec ? FsError("remove", dir, ec) : Error();
  RecordStatus(plugin_id, dir.string(), false, !err, "invalidate", err);
  return err;
}

SnapshotPtr ProcessHost::PackageStatusSnapshot() const {
  std::lock_guard l(status_mu_);
  auto snap = std::make_shared<PluginPackageStatusSnapshot>();
  for (const auto& [id, st] : status_) snap->Packages.push_back(st);
  return snap;
}

void ProcessHost::RecordStatus(const std::string& plugin_id, const std::string& dir,
                               bool materialized, bool invalidated, const std::string& action,
                               const Error& err) {
  SnapshotPtr snap;
  {
    std::lock_guard l(status_mu_);
    status_[plugin_id] = PluginPackageStatus{
        plugin_id,        dir, materialized, invalidated, action, err ? err.Message() : "",
        std::chrono::system_clock::now()};
    auto s = std::make_shared<PluginPackageStatusSnapshot>();
    for (const auto& [id, st] : status_) s->Packages.push_back(st);  // std::map: sorted by id
    snap = std::move(s);
  }
  status_ctr_->SetValue(std::move(snap));
}

void ProcessHost::AddRef(const std::string& key) {
  std::lock_guard l(refs_mu_);
  refs_[key]++;
}

void ProcessHost::ReleaseRef(const std::string& key) {
  std::lock_guard l(refs_mu_);
  auto it = refs_.find(key);
  if (it != refs_.end() && --it->second < 1) refs_.erase(it);
}

void ProcessHost::Prune(const std::string& plugin_id) {
  std::lock_guard l(refs_mu_);
  fs::path manifests = fs::path(dist_dir_) / plugin_id / "manifest";
  std::error_code ec;
  std::vector<fs::directory_entry> entries;
  for (auto it = fs::directory_iterator(manifests, ec); !ec && it != fs::directory_iterator();
       it.increment(ec)) {
    entries.push_back(*it);
  }
  if (ec == std::errc::no_such_file_or_directory) return;
  if (ec) {
    le_.WithError(FsError("list", manifests, ec))
        .WithField("plugin-id", plugin_id)
        .Warn("unable to list plugin dist checkouts");
    return;
  }
  for (const auto& e : entries) {
    if (!e.is_directory(ec)) continue;
    std::string name = e.path().filename().string();
    std::string key = CheckoutKey(plugin_id, name);
    if (!pluginid::ParsePluginArtifactID(key, false)) continue;
    if (refs_.count(key)) continue;
    fs::remove_all(e.path(), ec);
    if (ec) {
      le_.WithError(FsError("remove", e.path(), ec))
          .WithField("dist-dir", e.path().string())
          .Warn("unable to remove unused plugin dist checkout");
    }
  }
}

Error ProcessHost::MaterializeEntrypoint(const Context& ctx,
                                         const root::ExecutePluginRequest& req,
                                         const std::string& entry, const std::string& dir) {
  auto found = req.dist->LookupPath(ctx, entry);
  if (found.err) return errors::Wrap(found.err, "entrypoint");
  FSHandlePtr h = found.handle;
  struct ReleaseOnExit {
    FSHandlePtr h;
    ~ReleaseOnExit() { h->Release(); }
  } release{h};
  fs::path dest = fs::path(dir) / entry;
  if (Error err = MakeDirs(dest.parent_path())) return err;
  fs::path tmp = fs::path(dir).parent_path() /
                 (".entrypoint-" + net::util::randstring::RandomIdentifier(12));
  struct RemoveOnExit {
    fs::path p;
    ~RemoveOnExit() {
      std::error_code ec;
      fs::remove(p, ec);
    }
  } remove_tmp{tmp};
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return errors::Errorf("create {}: cannot write", tmp.string());
    std::vector<uint8_t> buf(1 << 20);
    for (int64_t off = 0;;) {
      auto [n, err] = h->ReadAt(ctx, off, buf);
      if (n > 0) out.write(reinterpret_cast<const char*>(buf.data()), n);
      off += n;
      if (err == db::unixfs::errors::ErrEOF()) break;
      if (err) return errors::Wrap(err, "read entrypoint");
      if (n == 0) break;
    }
    out.close();
    if (!out) return errors::Errorf("write {}: failed", tmp.string());
  }
  std::error_code ec;
  fs::permissions(tmp, fs::perms(0755), ec);
  if (ec) return FsError("chmod", tmp, ec);
  auto same = SameFileContent(tmp.string(), dest.string());
  if (!same) return same.error();
  if (*same) {
    // The installed copy keeps its file and its times; only its mode is checked.
    fs::permissions(dest, fs::perms(0755), ec);
    return ec ? FsError("chmod", dest, ec) : Error();
  }
  fs::rename(tmp, dest, ec);
  if (ec) return FsError("rename", tmp, ec);
  return nullptr;
}

Error ProcessHost::Checkout(const Context& ctx, const root::ExecutePluginRequest& req,
                            const std::string& entry, const std::string& dir) {
  auto le = le_.WithField("plugin-id", req.plugin_id).WithField("dist-dir", dir);
  Error err = MakeDirs(dir);
  if (!err) {
    le.Debug("syncing native plugin dist to disk");
    err = db::unixfs::sync::Sync(
        ctx, dir, req.dist, db::unixfs::sync::DeleteMode::kBefore,
        [&entry](const Context&, const std::string& path, const db::unixfs::FSCursorNodeType&) {
          return std::pair<bool, Error>(path != entry, nullptr);
        });
  }
  if (!err) err = MaterializeEntrypoint(ctx, req, entry, dir);
  if (err) {
    RecordStatus(req.plugin_id, dir, false, false, "sync", err);
    return err;
  }
  le.Debug("native plugin dist sync complete");
  RecordStatus(req.plugin_id, dir, true, false, "sync", nullptr);
  return nullptr;
}

Error ProcessHost::ExecutePlugin(const Context& parent, const root::ExecutePluginRequest& req) {
  auto [ctx, cancel] = base::context::WithCancel(parent);
  struct CancelOnExit {
    base::context::CancelFunc& c;
    ~CancelOnExit() { c(); }
  } cancel_on_exit{cancel};

  // Inputs first: nothing touches the disk for a request that fails them.
  auto entry = CleanEntrypoint(req.entrypoint);
  if (!entry) return entry.error();
  if (Error err = pluginid::Validate(req.plugin_id, false)) return err;
  if (!req.manifest_root.empty()) {
    if (auto id = pluginid::ParsePluginArtifactID(CheckoutKey(req.plugin_id, req.manifest_root),
                                                  false);
        !id) {
      return errors::Wrap(id.error(), "manifest root");
    }
  }
  if (!req.dist) return errors::New("entrypoint: no dist file system");

  auto le = le_.WithField("plugin-id", req.plugin_id).WithField("entrypoint", *entry);
  le.Debug("looking up native plugin entrypoint");
  auto found = req.dist->LookupPath(ctx, *entry);
  if (found.err) return errors::Wrap(found.err, "entrypoint");
  le.Debug("native plugin entrypoint lookup complete");
  le.Debug("reading native plugin entrypoint file info");
  auto fi = found.handle->GetFileInfo(ctx);
  found.handle->Release();
  if (!fi) return errors::Wrap(fi.error(), "entrypoint");
  db::unixfs::FileMode mode = (*fi)->Mode();
  std::string mode_text = db::unixfs::ModeString(mode);
  le.WithField("mode", mode_text).Debug("native plugin entrypoint file info ready");
  if (mode & db::unixfs::kModeType) {
    return errors::Errorf("entrypoint must be an executable regular file: {}", mode_text);
  }

  fs::path state = fs::path(state_dir_) / req.plugin_id;
  if (Error err = MakeDirs(state)) return err;

  const std::string key = CheckoutKey(req.plugin_id, req.manifest_root);
  AddRef(key);
  struct ReleaseRefOnExit {
    ProcessHost* h;
    const std::string& k;
    ~ReleaseRefOnExit() { h->ReleaseRef(k); }
  } release_ref{this, key};

  const fs::path checkout = fs::path(dist_dir_) / key;
  if (Error err = Checkout(ctx, req, *entry, checkout.string())) return err;
  Prune(req.plugin_id);
  return Run(ctx, cancel, req, *entry, checkout.string(), state.string());
}

Error ProcessHost::Run(const Context& ctx, base::context::CancelFunc& cancel,
                       const root::ExecutePluginRequest& req,
                       const std::string& entry, const std::string& checkout,
                       const std::string& state) {
  const std::string program = (fs::path(checkout) / entry).string();
  const std::string instance_id = NewInstanceID();
  auto info_text =
      MarshalJsonBase64(NewPluginStartInfo(instance_id, req.plugin_id, req.instance_key,
                                           req.manifest_root));
  if (!info_text) return info_text.error();

  std::vector<std::pair<std::string_view, std::string>> vars = {
      {kStartInfoEnv, *info_text},
      {kStateDirEnv, state},
      {kPluginIDEnv, req.plugin_id},
      {kInstanceKeyEnv, req.instance_key},
  };
  if (auto self = SelfExecutable()) vars.emplace_back(kHostExecutableEnv, *self);

  {
    fs::path info_file = fs::path(checkout) / std::string(kStartInfoFile);
    std::error_code ec;
    fs::remove(info_file, ec);
    std::ofstream out(info_file, std::ios::binary | std::ios::trunc);
    fs::permissions(info_file, fs::perms(0600), ec);
    out << *info_text;
    out.close();
    if (!out || ec) return errors::Errorf("write {}: failed", info_file.string());
  }

  auto le = le_.WithField("plugin-id", req.plugin_id);
  auto line_logger = std::make_shared<util::childout::LineWriter>(
      le, util::logfile::LogLevel::kDebug);
  auto tail = std::make_shared<util::childout::TailWriter>(line_logger, kTailLines);

  // Only the child's process gets the pipe, and only once.
  struct PeerGate {
    std::atomic<uint32_t> pid{0};
    std::atomic<bool> taken{false};
  };
  auto gate = std::make_shared<PeerGate>();
  auto listener = util::pipelisten::Listen(le, checkout, PipeName(instance_id), [gate](uint32_t p) {
    uint32_t want = gate->pid.load();
    if (want == 0 || p != want) return false;
    return !gate->taken.exchange(true);
  });
  if (!listener) return listener.error();
  std::shared_ptr<util::pipelisten::PipeListener> lis = std::move(*listener);
  vars.emplace_back(kPipeRootEnv, lis->RootDir());

  le.WithField("entrypoint", entry).Debugf("executing plugin entrypoint: {} {}", program,
                                           kExecPluginArg);
  auto started = ::platform::proc::Child::Start(
      {.argv = {program, std::string(kExecPluginArg)},
       .env = ChildEnvironment(::platform::proc::Environ(), vars),
       .dir = checkout});
  if (!started) {
    lis->Close();
    return started.error();
  }
  std::shared_ptr<::platform::proc::Child> child = std::move(*started);
  gate->pid.store(child->pid());
  le.WithField("instance-key", req.instance_key)
      .WithField("instance-id", instance_id)
      .WithField("pid", child->pid())
      .WithField("debug-socket", (fs::path(checkout) / (".dbg-" + instance_id)).string())
      .Info("started plugin process");

  // The child's error output, until every holder of the pipe has gone.
  auto stderr_done = base::wait::WaitCh::Make();
  base::task::Start([child, tail, stderr_done] {
    std::vector<uint8_t> buf(16 * 1024);
    for (;;) {
      auto n = child->ReadStderr(buf);
      if (!n || *n == 0) break;
      tail->Write(std::span<const uint8_t>(buf.data(), *n));
    }
    stderr_done.Close();
  });

  auto errs = base::chan::Chan<Error>::Make(5);
  auto exited = base::wait::WaitCh::Make();
  auto conn_done = base::wait::WaitCh::Make();
  base::task::Start([child, errs, exited] {
    auto code = child->WaitExit(base::context::Background());
    Error err;
    if (!code) {
      err = code.error();
    } else if (*code != 0) {
      err = *code > 128 ? errors::Errorf("signal: {}", *code - 128)
                        : errors::Errorf("exit status {}", *code);
    }
    errs.TrySend(err);
    exited.Close();
  });

  // The connection task: the one connection of the run.
  auto host_mux = req.host_mux;
  auto rpc_init = req.rpc_init;
  base::task::Start([ctx, lis, le, errs, conn_done, host_mux, rpc_init] {
    struct Done {
      base::wait::WaitCh ch;
      ~Done() { ch.Close(); }
    } done{conn_done};
    auto conn = lis->Accept(ctx);
    // Nobody else may reach the pipe once the child has it.
    lis->Close();
    if (!conn) {
      if (!ctx.Err()) {
        le.WithError(conn.error()).Warn("error accepting plugin pipe sock");
        errs.TrySend(conn.error());
      }
      return;
    }
    auto mc = rpc::vrpc::NewMuxedConn(std::move(*conn), true, rpc::vrpc::NewYamuxConfig());
    if (!mc) {
      le.WithError(mc.error()).Warn("error constructing muxed conn for plugin");
      return;
    }
    auto client = rpc::vrpc::NewClientWithMuxedConn(*mc);
    Error err = CallRpcInit(rpc_init, client);
    if (!err) {
      auto server = rpc::vrpc::NewServer(host_mux ? host_mux : rpc::vrpc::NewMux());
      err = server->AcceptMuxedConn(ctx, *mc);
    }
    (*mc)->Close();
    CallRpcInit(rpc_init, nullptr);
    if (err && !errors::Is(err, base::context::Canceled()) && !errors::Is(err, base::conn::Eof())) {
      le.WithError(err).Warn("plugin ipc exited with error");
    }
  });

  // The shutdown sequence, on every way out from here.
  auto shutdown = [&] {
    cancel();
    child->Kill();
    lis->Close();
    auto [grace, stop] = base::context::WithDeadline(
        base::context::Background(), base::context::Clock::now() + kExitGrace);
    base::wait::Select({exited.OnClosed(), grace.OnDone()});
    stop();
    child->KillGroup();
    exited.Wait();
    conn_done.Wait();
    child->Reap();
  };

  Error result;
  std::optional<Error> v;
  if (base::wait::Select({errs.OnRecv(v), ctx.OnDone()}) == 1) {
    result = base::context::Canceled();
  } else {
    result = v.value_or(Error());
  }
  if (result && !errors::Is(result, base::context::Canceled())) {
    // Every line the child wrote before it exited is in the tail once its pipe has closed.
    auto [grace, stop] = base::context::WithDeadline(
        base::context::Background(), base::context::Clock::now() + kExitGrace);
    base::wait::Select({stderr_done.OnClosed(), grace.OnDone()});
    stop();
    auto lines = tail->Lines();
    if (!lines.empty()) {
      le.WithError(result).Error("plugin stderr (last lines):");
      for (const auto& line : lines) le.Error("  | " + line);
      result = ClassifyStartupFailure(req.plugin_id, req.manifest_root, program, lines, result);
    }
  }
  shutdown();
  return result;
}

}  // namespace kiln::plugin::host::process
