#include "kiln/dist/entrypoint/entrypoint.h"

#include <cstdlib>
#include <iostream>

#include "kiln/banner/banner.h"
#include "kiln/dist/dist.h"
#include "kiln/dist/entrypoint/cli.h"
#include "kiln/entrypoint/fatal.h"
#include "kiln/entrypoint/storageroot.h"
#include "platform/proc/alloc.h"
#include "platform/proc/proc.h"
#include "platform/signal/signal.h"

namespace kiln::dist::entrypoint {

namespace logfile = ::kiln::util::logfile;
using base::errors::Fail;

namespace {

std::vector<std::string> SplitAtCommas(std::string_view s) {
  std::vector<std::string> out;
  for (size_t start = 0;;) {
    size_t comma = s.find(',', start);
    out.emplace_back(s.substr(start, comma == std::string_view::npos ? comma : comma - start));
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

}  // namespace

Result<DistInputs> LoadDistInputs(const DistMeta* meta,
                                  const std::shared_ptr<const AssetFS>& assets) {
  DistInputs in;
  auto cs_bytes = ReadAsset(*assets, kConfigSetBin, kMaxConfigSetLen);
  if (!cs_bytes) {
    if (!base::errors::Is(cs_bytes.error(), ErrAssetNotExist())) return Fail(cs_bytes.error());
  } else if (Error err = in.config_set.UnmarshalVT(*cs_bytes)) {
    return Fail(err);
  }
  std::optional<db::block::BlockRef> root_ref;
  if (meta != nullptr && meta->dist_world_ref && meta->dist_world_ref->root_ref) {
    root_ref = *meta->dist_world_ref->root_ref;
  }
  in.reader_builder = NewStaticBlockStoreReaderBuilder(assets, std::move(root_ref));
  return in;
}

Error Run(const Context& ctx, const base::log::Logger& le, const DistMeta* meta,
          const std::shared_ptr<const AssetFS>& assets, const Composition* comp,
          const std::vector<DistBusHook>& early, const std::vector<DistBusHook>& late) {
  const DistMeta& m = proto::runtime::OrDefault(meta);
  if (Error err = Validate(m)) return base::errors::Wrap(err, "dist_meta");

  std::string state_root;
  if (auto root = kiln::entrypoint::DetermineStorageRoot(m.project_id)) {
    state_root = *root;
  } else {
    le.WithError(root.error()).Warn("unable to determine storage root, using current dir");
    state_root = "./" + m.project_id;
  }

  auto inputs = LoadDistInputs(meta, assets);
  if (!inputs) return inputs.error();
  auto dist = BuildDistBus(ctx, le, meta, state_root, std::move(inputs->config_set),
                           std::move(inputs->reader_builder), comp, early);
  if (!dist) return base::errors::Wrap(dist.error(), "unable to initialize");

  // Released last-arranged first, all before the distribution's own release.
  std::vector<std::function<void()>> hook_releases;
  struct RunExit {
    std::vector<std::function<void()>>& rels;
    std::shared_ptr<DistBus> dist;
    ~RunExit() {
      for (auto it = rels.rbegin(); it != rels.rend(); ++it) (*it)();
      dist->Release();
    }
  } on_exit{hook_releases, *dist};

  for (const DistBusHook& hook : late) {
    if (!hook) continue;
    auto rels = hook(*dist);
    if (rels) {
      for (auto& r : *rels) {
        if (r) hook_releases.push_back(std::move(r));
      }
    } else {
      return rels.error();
    }
  }

  kiln::entrypoint::FatalSlot& slot = kiln::entrypoint::ProcessFatalSlot();
  base::wait::Select({ctx.OnDone(), slot.Done().OnClosed()});
  if (ctx.IsDone()) return base::context::Canceled();
  return slot.Err();
}

int MainWithRunner(std::string_view record_text, logfile::LogLevel default_level,
                   std::shared_ptr<const AssetFS> assets, const Composition& comp,
                   const Runner& runner, std::span<const std::string> args) {
  ::platform::proc::TuneAllocator();
  auto native_assets = std::make_shared<NativeAssetFS>(
      std::move(assets), [] { return ::platform::proc::Executable(); });

  auto sink = std::make_shared<logfile::HookLogger>(logfile::StderrWriter(),
                                                    std::make_unique<logfile::TextFormatter>(),
                                                    logfile::LogLevel::kInfo);

  auto meta = UnmarshalDistMetaB58(record_text);
  if (!meta) {
    (void)logfile::StderrWriter()->Write(meta.error().Message() + "\n");
    return 1;
  }
  if (!comp.Commands.empty() && args.size() > 1) {
    if (Error err = RunCliMain(&*meta, default_level, native_assets, comp, args, std::cout)) {
      (void)logfile::StderrWriter()->Write(err.Message() + "\n");
      return 1;
    }
    return 0;
  }
  std::string prefix = kiln::entrypoint::ProjectIDPrefix(meta->project_id);
  sink->SetLogLevel(
      logfile::ResolveLogLevel({prefix + "_LOG_LEVEL", "KILN_LOG_LEVEL"}, default_level));
  base::log::Logger le(sink);

  std::optional<logfile::Closer> file_closer;
  const char* log_file = std::getenv("KILN_LOG_FILE");
  if (log_file != nullptr && *log_file != '\0') {
    auto specs = logfile::ParseLogFileSpecs(SplitAtCommas(log_file), logfile::Clock::now());
    if (!specs) {
      le.WithError(specs.error()).Warn("failed to parse KILN_LOG_FILE");
    } else if (!specs->empty()) {
      auto closer = logfile::AttachLogFiles(*sink, *specs);
      if (!closer) {
        le.WithError(closer.error()).Warn("failed to attach log files");
      } else {
        logfile::EnsureLoggerLevel(*sink, *specs);
        file_closer = std::move(*closer);
      }
    }
  }

  std::optional<logfile::Closer> auto_closer;
  if (auto root = kiln::entrypoint::DetermineStorageRoot(meta->project_id)) {
    auto closer = logfile::EnableAutoDefault(*sink, le, *root, prefix + "_LOG_RETENTION_DAYS",
                                             logfile::Clock::now());
    if (!closer) {
      le.WithError(closer.error()).Warn("failed to enable auto-default log file");
    } else if (*closer) {
      auto_closer = std::move(**closer);
    }
  }
  auto close_logs = [&] {
    if (auto_closer) (void)(*auto_closer)();
    if (file_closer) (void)(*file_closer)();
  };

  ::platform::signal::SignalContext sig =
      ::platform::signal::NotifyContext(base::context::Background(), true);

  (void)logfile::StderrWriter()->Write("\x1b[31m" + kiln::banner::FormatBanner() + "\x1b[0m\n");

  const DistMeta* meta_ptr = &*meta;
  NativeRun native_run = [&le, meta_ptr, native_assets, &comp](
                             const Context& ctx, const std::vector<DistBusHook>& early,
                             const std::vector<DistBusHook>& late) {
    return Run(ctx, le, meta_ptr, native_assets, &comp, early, late);
  };

  Error err;
  if (comp.NativeAction) {
    err = comp.NativeAction(sig.ctx, le);
  } else if (runner) {
    err = runner(sig.ctx, le, native_run);
  } else {
    err = native_run(sig.ctx, {}, {});
  }

  if (err && err != base::context::Canceled()) {
    le.WithError(err).Error("exiting with fatal error");
    // The queued log entries reach their files before the process ends.
    close_logs();
    sig.stop();
    return 1;
  }
  sig.stop();
  close_logs();
  return 0;
}

}  // namespace kiln::dist::entrypoint
