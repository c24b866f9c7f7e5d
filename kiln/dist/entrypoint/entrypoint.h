// The framework's entry point: the program's main function hands it the distribution record text,
// the default log level, the embedded assets, its composition and a runner. It sets up logging,
// signals and the banner, lets the runner run the distribution and gives the exit status.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/context/context.h"
#include "base/log/log.h"
#include "kiln/dist/entrypoint/assets.h"
#include "kiln/dist/entrypoint/bootstrap.h"
#include "kiln/util/logfile/logfile.h"

namespace kiln::dist::entrypoint {

// Runs the distribution with the runner's hooks until the context ends.
using NativeRun = std::function<Error(const Context& ctx, const std::vector<DistBusHook>& early,
                                      const std::vector<DistBusHook>& late)>;
using Runner =
    std::function<Error(const Context& ctx, const base::log::Logger& le, const NativeRun& run)>;

// What the distribution is built from besides the record: the embedded configuration set
// ("config-set.bin", empty when the asset is missing) and the reader of the asset file's blocks.
struct DistInputs {
  bus::controller::configset::proto::ConfigSet config_set;
  ReaderBuilder reader_builder;
};
Result<DistInputs> LoadDistInputs(const DistMeta* meta,
                                  const std::shared_ptr<const AssetFS>& assets);

// Validates the record, finds the state root, reads "config-set.bin", builds the distribution,
// runs the late hooks and waits for the context (the plain cancellation error) or the fatal
// slot. The late hooks' releases and then the distribution's own release run on every way out.
Error Run(const Context& ctx, const base::log::Logger& le, const DistMeta* meta,
          const std::shared_ptr<const AssetFS>& assets, const Composition* comp,
          const std::vector<DistBusHook>& early, const std::vector<DistBusHook>& late);

// The entry point; returns the exit status. With command builders in the composition and at
// least one argument besides the program's name (args[0]) it runs the command-line mode (1 when
// the application fails); otherwise the service mode (1 for an undecodable record or a fatal
// error, 0 after an orderly end). Before a fatal exit the log files are flushed.
int MainWithRunner(std::string_view record_text, util::logfile::LogLevel default_level,
                   std::shared_ptr<const AssetFS> assets, const Composition& comp,
                   const Runner& runner, std::span<const std::string> args = {});

// The largest "config-set.bin" read.
inline constexpr size_t kMaxConfigSetLen = 16 * 1024 * 1024;

}  // namespace kiln::dist::entrypoint
