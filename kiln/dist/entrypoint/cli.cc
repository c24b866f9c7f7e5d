#include "kiln/dist/entrypoint/cli.h"

#include <cctype>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>

#include "kiln/cli/entrypoint/statepath.h"
#include "kiln/dist/entrypoint/entrypoint.h"
#include "kiln/entrypoint/storageroot.h"
#include "platform/signal/signal.h"

namespace kiln::dist::entrypoint {

namespace logfile = ::kiln::util::logfile;
using kiln::cli::Flag;
using kiln::cli::FlagKind;

std::string MarshalDistVersionIdentity(int schema_version, std::string_view project_id,
                                       std::string_view entrypoint_role,
                                       std::string_view channel_key, std::string_view platform_id,
                                       const std::vector<std::string>& startup_plugins,
                                       std::string_view manifest_id, uint64_t manifest_rev) {
  nlohmann::ordered_json j;
  j["schemaVersion"] = schema_version;
  j["projectId"] = project_id;
  j["entrypointRole"] = entrypoint_role;
  j["channelKey"] = channel_key;
  j["platformId"] = platform_id;
  j["startupPlugins"] = nlohmann::ordered_json::array();
  for (const auto& p : startup_plugins) j["startupPlugins"].push_back(p);
  nlohmann::ordered_json manifest;
  manifest["manifestId"] = manifest_id;
  manifest["rev"] = manifest_rev;
  j["manifest"] = std::move(manifest);
  return j.dump() + "\n";
}

namespace {

// The project id upper-cased with "-" turned into "_" (nothing removed).
std::string UpperProjectID(std::string_view project_id) {
  std::string out(project_id);
  for (char& c : out) {
    c = c == '-' ? '_' : static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  }
  return out;
}

// What the application keeps between its before-step, the commands and its after-step.
struct CliState {
  std::string project_id;
  std::string state_path, socket_path;
  bool state_path_explicit = false;
  std::shared_ptr<logfile::HookLogger> sink;
  base::log::Logger le;
  std::optional<logfile::Closer> closer;

  std::mutex mu;
  bool built = false;
  std::shared_ptr<DistBus> dist;
  Error build_err;
};

}  // namespace

Error RunCliMain(const DistMeta* meta, logfile::LogLevel default_level,
                 std::shared_ptr<const AssetFS> assets, const Composition& comp,
                 std::span<const std::string> args, std::ostream& out) {
  ::platform::signal::SignalContext sig =
      ::platform::signal::NotifyContext(base::context::Background(), false);
  const DistMeta& m = proto::runtime::OrDefault(meta);
  const std::string& p = m.project_id;
  const std::string prefix = kiln::entrypoint::ProjectIDPrefix(p);
  const std::string upper = UpperProjectID(p);

  kiln::cli::App app;
  app.name = p;
  app.usage = p + " CLI";
  app.flags = {
      Flag{"state-path", {"s"}, "state directory path", kiln::cli::entrypoint::StatePathEnvVars(p),
           kiln::cli::entrypoint::DefaultStatePath(p)},
      Flag{"socket-path", {}, "listen on this exact Unix socket path", {prefix + "_SOCKET_PATH"},
           ""},
      Flag{"log-level",
           {},
           "log level (debug, info, warn, error)",
           {prefix + "_LOG_LEVEL", "KILN_LOG_LEVEL"},
           std::string(logfile::LogLevelName(default_level))},
      Flag{"log-file",
           {"log-files"},
           "file logging spec: [level=LEVEL;][format=FORMAT;]path=PATH",
           {"KILN_LOG_FILE"},
           "",
           FlagKind::kStringList},
      Flag{"output", {"o"}, "output format (json, text, yaml)", {upper + "_OUTPUT"}, "text"},
      Flag{"color", {}, "color mode (auto, always, never)", {upper + "_COLOR"}, "auto"},
  };
  for (const Flag& f : comp.Flags) app.flags.push_back(f);

  auto st = std::make_shared<CliState>();
  st->project_id = p;
  app.before = [st, prefix](const Context&, const kiln::cli::Values& v,
                            std::string_view command) -> Error {
    if (command == "version") return nullptr;
    auto level = logfile::ParseLogLevel(v.String("log-level"));
    if (!level) return level.error();
    st->sink = std::make_shared<logfile::HookLogger>(
        logfile::StderrWriter(), std::make_unique<logfile::TextFormatter>(), *level);
    st->le = base::log::Logger(st->sink);
    st->state_path = v.String("state-path");
    st->socket_path = v.String("socket-path");
    st->state_path_explicit = v.IsSet("state-path");
    auto resolved = kiln::entrypoint::ResolveStatePath(st->project_id, st->state_path,
                                                       st->socket_path, st->state_path_explicit);
    if (!resolved) return resolved.error();
    auto files = v.StringList("log-file");
    if (!files.empty()) {
      auto specs = logfile::ParseLogFileSpecs(files, logfile::Clock::now());
      if (!specs) return specs.error();
      if (!specs->empty()) {
        auto closer = logfile::AttachLogFiles(*st->sink, *specs);
        if (!closer) return closer.error();
        logfile::EnsureLoggerLevel(*st->sink, *specs);
        st->closer = std::move(*closer);
      }
    }
    if (!st->closer) {
      if (auto root = kiln::entrypoint::DetermineStorageRoot(st->project_id)) {
        auto closer = logfile::EnableAutoDefault(*st->sink, st->le, *root,
                                                 prefix + "_LOG_RETENTION_DAYS",
                                                 logfile::Clock::now());
        if (!closer) {
          st->le.WithError(closer.error()).Warn("failed to enable auto-default log file");
        } else if (*closer) {
          st->closer = std::move(**closer);
        }
      }
    }
    return nullptr;
  };
  app.after = [st] {
    std::shared_ptr<DistBus> dist;
    {
      std::lock_guard lock(st->mu);
      dist = std::move(st->dist);
    }
    if (dist) dist->Release();
    if (st->closer) {
      (void)(*st->closer)();
      st->closer.reset();
    }
  };

  app.commands.push_back(kiln::cli::Command{
      "version",
      "print entrypoint version and release identity",
      {Flag{"json", {}, "print machine-readable JSON", {}, "", FlagKind::kBool}},
      [&m](const kiln::cli::Invocation& inv) -> Error {
        if (inv.own.Bool("json")) {
          inv.out << MarshalDistVersionIdentity(1, m.project_id, m.entrypoint_role, m.channel_key,
                                                m.platform_id, m.startup_plugins, m.manifest_id,
                                                m.manifest_rev);
        } else {
          inv.out << m.project_id << " " << m.entrypoint_role << "\n";
        }
        inv.out.flush();
        return inv.out ? nullptr : base::errors::New("write version: output failed");
      }});

  Context ctx = sig.ctx;
  DistGetter getter = [st, meta, assets, &comp, ctx]() -> std::shared_ptr<CliBus> {
    std::lock_guard lock(st->mu);
    if (!st->built) {
      st->built = true;
      auto build = [&]() -> Result<std::shared_ptr<DistBus>> {
        auto state = kiln::entrypoint::ResolveStatePath(st->project_id, st->state_path,
                                                        st->socket_path, st->state_path_explicit);
        if (!state) return base::errors::Fail(state.error());
        auto inputs = LoadDistInputs(meta, assets);
        if (!inputs) return base::errors::Fail(inputs.error());
        return BuildDistBus(ctx, st->le, meta, *state, std::move(inputs->config_set),
                            std::move(inputs->reader_builder), &comp, {});
      };
      auto dist = build();
      if (dist) {
        st->dist = *dist;
      } else {
        st->build_err = dist.error();
      }
    }
    return st->dist;
  };
  for (const BuildCommandsFunc& build : comp.Commands) {
    if (!build) continue;
    for (auto& c : build(getter)) app.commands.push_back(std::move(c));
  }

  Error err = app.Run(ctx, args, out);
  sig.stop();
  return err;
}

}  // namespace kiln::dist::entrypoint
