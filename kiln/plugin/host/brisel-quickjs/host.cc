#include "kiln/plugin/host/brisel-quickjs/host.h"

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>

#include "base/log/duration.h"
#include "base/task/task.h"
#include "base/timer/deadline_ch.h"
#include "base/wait/wait.h"
#include "db/unixfs/errors/errors.h"
#include "db/unixfs/treefs/treefs.h"
#include "kiln/plugin/host/brisel-quickjs/devfs.h"
#include "kiln/plugin/host/brisel-quickjs/harness.h"
#include "kiln/plugin/host/brisel-quickjs/treefs_mount.h"
#include "kiln/util/briselfs/stdin_buffer.h"
#include "net/util/randstring/randstring.h"
#include "quickjs/engine/aot.h"
#include "quickjs/quickjs.h"
#include "rpc/service_controller.h"
#include "rpc/vrpc/pipe.h"
#include "rpc/vrpc/server.h"

namespace kiln::plugin::host::brisel_quickjs {
namespace {

namespace errors = base::errors;
namespace ufs = db::unixfs;
namespace wasm = quickjs::wasm;

std::string JsonString(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out += char(c);
        }
    }
  }
  return out + "\"";
}

std::string Base64(std::string_view in) {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 |
                 uint8_t(in[i + 2]);
    out += kChars[n >> 18];
    out += kChars[(n >> 12) & 63];
    out += kChars[(n >> 6) & 63];
    out += kChars[n & 63];
  }
  if (i < in.size()) {
    uint32_t n = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) n |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += kChars[n >> 18];
    out += kChars[(n >> 12) & 63];
    out += i + 1 < in.size() ? kChars[(n >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

// The path with redundant separators and dot segments removed; ".." that would climb above the
// start is kept out (the lookup below then fails on it as on any missing name).
std::string CleanPath(std::string_view p) {
  std::vector<std::string_view> parts;
  while (!p.empty()) {
    size_t slash = p.find('/');
    std::string_view name = p.substr(0, slash);
    p = slash == std::string_view::npos ? std::string_view() : p.substr(slash + 1);
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(name);
  }
  std::string out;
  for (auto part : parts) {
    if (!out.empty()) out += '/';
    out += part;
  }
  return out.empty() ? "." : out;
}

// Standard output and error of a guest: each line becomes a debug entry of the instance's logger.
// A line longer than kMaxLine is cut there, so a guest that never ends its line holds no more.
class LogWriter final : public wasm::OutputStream {
 public:
  static constexpr size_t kMaxLine = 64 * 1024;
  explicit LogWriter(base::log::Logger le) : le_(std::move(le)) {}
  ~LogWriter() override { Flush(); }
  Error Write(std::span<const uint8_t> data) override {
    std::lock_guard l(mu_);
    for (uint8_t c : data) {
      if (c == '\n') {
        le_.Debug(line_);
        line_.clear();
        continue;
      }
      line_ += char(c);
      if (line_.size() >= kMaxLine) {
        le_.Debug(line_);
        line_.clear();
      }
    }
    return nullptr;
  }
  void Flush() {
    std::lock_guard l(mu_);
    if (!line_.empty()) le_.Debug(line_);
    line_.clear();
  }

 private:
  base::log::Logger le_;
  std::mutex mu_;
  std::string line_;
};

// The host's side of the link as one byte stream: reads come from the guest's /dev/out pipe,
// writes go into the guest's standard input.
class LinkRwc final : public base::conn::ReadWriteCloser {
 public:
  LinkRwc(std::shared_ptr<base::conn::ReadWriteCloser> from_guest,
          std::shared_ptr<util::briselfs::StdinBuffer> to_guest)
      : from_guest_(std::move(from_guest)), to_guest_(std::move(to_guest)) {}
  base::conn::IoResult Read(std::span<uint8_t> buf) override { return from_guest_->Read(buf); }
  base::conn::IoResult Write(std::span<const uint8_t> data) override {
    return to_guest_->Write(data);
  }
  Error Close() override {
    Error err = from_guest_->Close();
    to_guest_->Close();
    return err;
  }

 private:
  std::shared_ptr<base::conn::ReadWriteCloser> from_guest_;
  std::shared_ptr<util::briselfs::StdinBuffer> to_guest_;
};

// Preloads every module of the dist tree into the engine through the bytecode cache.
Error LoadModules(const Context& ctx, const base::log::Logger& le, quickjs::QuickJS& qjs,
                  const util::qjsbytecode::Cache& cache, const std::string& owner,
                  ufs::treefs::TreeFS& dist) {
  auto start = std::chrono::steady_clock::now();
  std::set<std::string> keep;
  int hits = 0, misses = 0;
  std::function<Error(const std::string&)> walk = [&](const std::string& dir) -> Error {
    auto ents = dist.ReadDir(dir);
    if (!ents) return ents.error();
    std::vector<std::pair<std::string, bool>> names;
    for (const auto& e : *ents) names.emplace_back(e.Name(), e.IsDir());
    std::sort(names.begin(), names.end());
    for (const auto& [name, is_dir] : names) {
      std::string path = dir == "." ? name : dir + "/" + name;
      if (is_dir) {
        if (Error err = walk(path)) return err;
        continue;
      }
      if (!name.ends_with(".mjs") && !name.ends_with(".js")) continue;
      auto info = dist.Stat(path);
      if (!info) return info.error();
      if ((*info)->Size() > int64_t(kMaxModuleSize)) {
        return errors::Errorf("module {} is larger than {} bytes", path, kMaxModuleSize);
      }
      auto src = dist.ReadFile(path);
      if (!src) return src.error();
      std::string module = "/dist/" + path;
      auto loaded = cache.LoadModule(ctx, le, qjs, owner, module, *src);
      keep.insert(loaded.file_name);
      (loaded.hit ? hits : misses)++;
      if (loaded.err) {
        le.WithError(loaded.err)
            .WithField("module", module)
            .Warn("cannot compile quickjs module bytecode");
      }
    }
    return nullptr;
  };
  if (Error err = walk(".")) return err;
  if (Error err = cache.Prune(owner, keep)) return err;
  le.WithField("hits", hits)
      .WithField("misses", misses)
      .WithField("duration", base::log::FormatDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start)))
      .Debug("loaded quickjs module bytecode");
  return nullptr;
}

}  // namespace

std::string FileModeText(ufs::FileMode m) {
  static const char kLetters[] = "dalTLDpSugct?";
  std::string out;
  for (int i = 0; i < 13; i++) {
    if (m & (1u << (31 - i))) out += kLetters[i];
  }
  if (out.empty()) out = "-";
  static const char kPerm[] = "rwxrwxrwx";
  for (int i = 0; i < 9; i++) out += (m & (1u << (8 - i))) ? kPerm[i] : '-';
  return out;
}

std::string EncodeStartInfo(const std::string& instance_id, const std::string& plugin_id,
                            const std::string& instance_key, const std::string& manifest_root) {
  std::string json = "{";
  auto add = [&](std::string_view key, const std::string& value) {
    if (value.empty()) return;
    if (json.size() > 1) json += ",";
    json += JsonString(key) + ":" + JsonString(value);
  };
  add("instanceId", instance_id);
  add("pluginId", plugin_id);
  add("instanceKey", instance_key);
  add("manifestRoot", manifest_root);
  json += "}";
  return Base64(json);
}

BriselQuickJsHost::BriselQuickJsHost(base::log::Logger le, std::string cache_dir,
                                     bus::bus::BusPtr b)
    : le_(std::move(le)),
      bus_(std::move(b)),
      brisel_cache_dir_(cache_dir.empty()
                            ? std::string()
                            : (std::filesystem::path(cache_dir) / "brisel").string()),
      bytecode_(cache_dir.empty() ? std::nullopt
                                  : std::optional<util::qjsbytecode::Cache>(
                                        (std::filesystem::path(cache_dir) / "bytecode").string())) {}

Error BriselQuickJsHost::Execute(const Context&) { return nullptr; }

Result<std::vector<std::string>> BriselQuickJsHost::ListPlugins(const Context&) {
  return std::vector<std::string>{};
}

Error BriselQuickJsHost::DeletePlugin(const Context&, const std::string& plugin_id) {
  if (!bytecode_) return nullptr;
  return bytecode_->DeleteOwner(plugin_id);
}

Error BriselQuickJsHost::ExecutePlugin(const Context& ctx, const ExecuteArgs& args) {
  if (!args.entrypoint.ends_with(".mjs") && !args.entrypoint.ends_with(".js")) {
    return errors::Errorf("entrypoint must have a .mjs or .js extension: {:?}", args.entrypoint);
  }
  if (!args.dist_fs || !args.assets_fs) return errors::New("dist and assets file systems required");
  base::log::Logger le = le_.WithField("plugin-id", args.plugin_id);
  std::string entry = CleanPath(args.entrypoint);
  le.WithField("entrypoint", entry).Debug("looking up quickjs plugin entrypoint");
  ufs::LookupResult found = args.dist_fs->LookupPath(ctx, entry);
  if (found.err) {
    if (found.handle) found.handle->Release();
    return errors::Wrapf(found.err, "entrypoint at {}", entry);
  }
  le.Debug("quickjs plugin entrypoint lookup complete");
  le.Debug("reading quickjs plugin entrypoint file info");
  auto info = found.handle->GetFileInfo(ctx);
  found.handle->Release();
  if (!info) return errors::Wrap(info.error(), "entrypoint");
  std::string mode = FileModeText((*info)->Mode());
  le.WithField("entrypoint", entry)
      .WithField("mode", mode)
      .Debug("quickjs plugin entrypoint file info ready");
  if ((*info)->Mode() & ufs::kModeType) {
    return errors::Errorf("entrypoint must be an executable regular file: {}", mode);
  }

  std::string instance_id = net::util::randstring::RandomIdentifier(4);
  std::string start_info =
      EncodeStartInfo(instance_id, args.plugin_id, args.instance_key, args.manifest_root);
  // The run's host services, for lookups that name this instance's server id.
  if (bus_) {
    auto ctrl = rpc::NewRpcServiceController(
        bus::controller::NewInfo(std::string(kControllerId) + "/" + args.plugin_id + "/rpc-host",
                                 bus::controller::MustParseVersion("0.0.1"), "rpc host for plugin"),
        rpc::NewRpcServiceBuilder(args.host_mux ? args.host_mux : rpc::vrpc::NewMux()), {}, false,
        "", "^" + RE2::QuoteMeta("brisel-quickjs/" + instance_id) + "$", {});
    if (!ctrl) return ctrl.error();
    auto rel = bus_->AddController(ctx, *ctrl, nullptr);
    if (!rel) return rel.error();
    struct Remove {
      bus::directive::ReleaseFn fn;
      ~Remove() {
        if (fn) fn();
      }
    } remove{*rel};
    return RunLogged(ctx, args, entry, instance_id, start_info);
  }
  return RunLogged(ctx, args, entry, instance_id, start_info);
}

Error BriselQuickJsHost::RunLogged(const Context& ctx, const ExecuteArgs& args,
                                   const std::string& entry, const std::string& instance_id,
                                   const std::string& start_info) {
  base::log::Logger ile =
      le_.WithField("plugin-instance-id", instance_id).WithField("plugin-id", args.plugin_id);
  ile.Debug("starting brisel quickjs plugin instance");
  ExecuteArgs run = args;
  run.entrypoint = entry;
  return RunInstance(ctx, run, instance_id, start_info, ile);
}

Error BriselQuickJsHost::RunInstance(const Context& ctx, const ExecuteArgs& args,
                                     const std::string& instance_id,
                                     const std::string& start_info, const base::log::Logger& le) {
  (void)instance_id;
  auto [run_ctx, cancel] = base::context::WithCancel(ctx);

  // Released on every way out, in this order.
  std::unique_ptr<quickjs::QuickJS> qjs;
  std::shared_ptr<rpc::vrpc::MuxedConn> conn;
  std::shared_ptr<util::briselfs::StdinBuffer> stdin_buf;
  std::unique_ptr<wasm::Runtime> runtime;
  std::shared_ptr<base::conn::ReadWriteCloser> pipe_out;  // the guest's writing end
  std::vector<ufs::FSHandlePtr> sub_handles;
  base::wait::WaitCh server_done;
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    if (qjs) qjs->Close(base::context::Background());
    qjs.reset();
    if (conn) conn->Close();
    if (stdin_buf) stdin_buf->Close();
    if (pipe_out) pipe_out->Close();
    cancel();
    if (!server_done.IsNull()) server_done.Wait();
    if (runtime) runtime->Close();
    for (auto& h : sub_handles) h->Release();
  }};

  le.Debug("creating quickjs plugin runtime");
  runtime = quickjs::engine::NewAotRuntime();
  auto module = runtime->Compile(quickjs::engine::ModuleBytes());
  if (!module) return errors::Wrap(module.error(), "create plugin runtime");
  le.Debug("quickjs plugin runtime ready");

  auto dist = std::shared_ptr<ufs::treefs::FS>(ufs::treefs::NewFS(run_ctx, args.dist_fs, {}));
  auto assets = std::shared_ptr<ufs::treefs::FS>(ufs::treefs::NewFS(run_ctx, args.assets_fs, {}));
  wasm::ModuleConfig config;
  config.name = std::string(quickjs::kInstanceName);
  config.mounts.push_back({"", "/dist", true, NewTreeFSMount(dist)});
  config.mounts.push_back({"", "/assets", true, NewTreeFSMount(assets)});
  auto pkgs = assets->Stat("kiln-web-pkgs");
  if (!pkgs) {
    if (!errors::Is(pkgs.error(), ufs::errors::ErrNotExist())) {
      return errors::Wrap(pkgs.error(), "stat project plugin web packages");
    }
  } else if (!(*pkgs)->IsDir()) {
    return errors::Errorf("project plugin web packages {:?} is not a directory", "kiln-web-pkgs");
  } else {
    auto sub = args.assets_fs->Lookup(run_ctx, "kiln-web-pkgs");
    if (!sub) return errors::Wrap(sub.error(), "project plugin web packages");
    sub_handles.push_back(*sub);
    auto pkg_tree = std::shared_ptr<ufs::treefs::FS>(ufs::treefs::NewFS(run_ctx, *sub, {}));
    config.mounts.push_back({"", "/b/pkg", true, NewTreeFSMount(pkg_tree)});
  }
  std::string script_path = "/dist/" + args.entrypoint;

  stdin_buf = std::make_shared<util::briselfs::StdinBuffer>();
  auto [host_end, guest_end] = rpc::vrpc::NewPipe();
  pipe_out = guest_end;
  auto link = std::make_shared<LinkRwc>(host_end, stdin_buf);
  rpc::yamux::Config ycfg = rpc::vrpc::NewYamuxConfig();
  ycfg.enable_keep_alive = false;
  ycfg.max_message_size = kMaxFrameSize;
  auto mc = rpc::vrpc::NewMuxedConnWithRwc(run_ctx, link, true, ycfg);
  if (!mc) return mc.error();
  conn = *mc;

  config.mounts.push_back({"", "/dev", false, NewDevFS(guest_end)});

  auto client = rpc::vrpc::NewClientWithMuxedConn(conn);
  le.Debug("publishing quickjs plugin rpc client");
  if (args.rpc_init) {
    if (Error err = args.rpc_init(client)) return err;
  }
  le.Debug("quickjs plugin rpc client published");

  // The server task: the guest's streams are served by the host mux. A failure while the run is
  // live is stored once and ends the run.
  auto server_err = std::make_shared<std::atomic<std::shared_ptr<Error>>>();
  server_done = base::wait::WaitCh::Make();
  {
    auto server = rpc::vrpc::NewServer(args.host_mux ? args.host_mux : rpc::vrpc::NewMux());
    base::task::Start([server, conn = conn, run_ctx = run_ctx, cancel = cancel, server_err,
                       done = server_done]() mutable {
      Error err = server->AcceptMuxedConn(run_ctx, conn);
      if (err && !run_ctx.IsDone()) {
        std::shared_ptr<Error> expected;
        server_err->compare_exchange_strong(expected, std::make_shared<Error>(err));
        cancel();
      }
      done.Close();
    });
  }

  auto log_out = std::make_shared<LogWriter>(le);
  config.stdin_stream = stdin_buf;
  config.stdout_stream = log_out;
  config.stderr_stream = log_out;
  config.env = {{"KILN_SCRIPT_PATH", script_path}, {"KILN_PLUGIN_START_INFO", start_info}};

  le.Debug("creating quickjs instance");
  auto q = quickjs::NewQuickJSWithModule(run_ctx, *runtime, **module, config);
  if (!q) return errors::Wrap(q.error(), "create quickjs instance");
  qjs = std::move(*q);
  le.Debug("quickjs instance created");

  le.WithField("script-path", script_path).Debug("initializing quickjs plugin");
  if (Error err = qjs->Init(run_ctx, {"qjs", "--std"})) return errors::Wrap(err, "init quickjs");
  if (bytecode_) {
    if (Error err = LoadModules(run_ctx, le, *qjs, *bytecode_, args.plugin_id, *dist)) {
      return errors::Wrap(err, "load module bytecode");
    }
  }
  if (Error err = qjs->EvalWithFilename(run_ctx, kBootHarness, kBootHarnessFilename, true)) {
    return errors::Wrap(err, "run quickjs boot harness");
  }
  le.Debug("quickjs plugin initialized");

  Error loop_err = RunLoopWithStdin(run_ctx, *qjs, *stdin_buf);
  // The slot and the context are read before the pipe closes: the server's failure that the
  // close itself causes ("EOF") is the end of the run, not its cause.
  std::shared_ptr<Error> stored = server_err->load();
  bool ended = run_ctx.IsDone();
  pipe_out->Close();
  log_out->Flush();

  if (stored) return *stored;
  if (ended) return base::context::Canceled();
  if (loop_err) return errors::Wrap(loop_err, "quickjs event loop");
  return nullptr;
}

Error RunLoopWithStdin(const Context& ctx, quickjs::QuickJS& qjs,
                       util::briselfs::StdinBuffer& stdin_buf) {
  auto poll_once = [&]() -> Error {
    auto [n, err] = qjs.PollIO(ctx, 0);
    (void)n;
    return err;
  };
  for (;;) {
    if (ctx.IsDone()) return ctx.Err();
    auto [lr, err] = qjs.LoopOnce(ctx);
    if (err) return err;
    if (lr.code == -2) return errors::New("JavaScript error occurred");
    if (lr.code == 0) continue;
    if (lr.code != -1 && lr.code < 0) continue;
    auto [ready, ch] = stdin_buf.CheckReady();
    if (ready) {
      if (Error perr = poll_once()) return perr;
      continue;
    }
    std::optional<std::chrono::steady_clock::time_point> at;
    if (lr.code > 0) at = std::chrono::steady_clock::now() + std::chrono::milliseconds(lr.code);
    base::timer::DeadlineCh deadline(at);
    int which = base::wait::Select({ch.OnClosed(), deadline.ch().OnClosed(), ctx.OnDone()});
    if (which == 2) return ctx.Err();
    if (which == 0) {
      if (Error perr = poll_once()) return perr;
    }
  }
}

std::shared_ptr<BriselQuickJsHost> NewBriselQuickJsHost(base::log::Logger le,
                                                        std::string cache_dir,
                                                        bus::bus::BusPtr b) {
  return std::make_shared<BriselQuickJsHost>(std::move(le), std::move(cache_dir), std::move(b));
}

Error BriselQuickJsHost::ExecutePlugin(const Context& ctx, const root::ExecutePluginRequest& req) {
  ExecuteArgs args;
  args.plugin_id = req.plugin_id;
  args.instance_key = req.instance_key;
  args.execution_key = req.execution_key;
  args.manifest_root = req.manifest_root;
  args.entrypoint = req.entrypoint;
  args.dist_fs = req.dist;
  args.assets_fs = req.assets;
  args.host_mux = req.host_mux;
  args.rpc_init = req.rpc_init;
  return ExecutePlugin(ctx, args);
}

scheduler::PluginHostPtr NewSchedulerPluginHost(std::shared_ptr<BriselQuickJsHost> host) {
  return host;
}

}  // namespace kiln::plugin::host::brisel_quickjs
