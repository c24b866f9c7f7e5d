#include "db/volume/controller/config.h"

#include "db/block/block.h"
#include "net/util/confparse/confparse.h"

namespace db::volume::controller {

namespace errors = base::errors;

const Error ErrNegativeDuration = errors::New("duration cannot be negative");

namespace {

Result<std::chrono::nanoseconds> ParseDuration(std::string_view text) {
  auto d = net::util::confparse::ParseDuration(text);
  if (d && d->count() < 0) return errors::Fail(ErrNegativeDuration);
  return d;
}

}  // namespace

Result<std::chrono::nanoseconds> ParseBlockStoreWritebackTimeoutDur(const Config* conf) {
  if (!conf || conf->block_store_writeback_timeout_dur.empty()) return std::chrono::nanoseconds(0);
  return ParseDuration(conf->block_store_writeback_timeout_dur);
}

Result<std::chrono::nanoseconds> ParseGCIntervalDur(const Config* conf) {
  if (!conf || conf->gc_interval_dur.empty()) return kDefaultGCInterval;
  if (conf->gc_interval_dur == "0") return std::chrono::nanoseconds(0);
  return ParseDuration(conf->gc_interval_dur);
}

bool GCDisabled(const Config* conf) {
  if (!conf || conf->gc_interval_dur.empty()) return false;
  auto d = ParseGCIntervalDur(conf);
  return d && d->count() == 0;
}

Error Validate(const Config* conf) {
  if (auto d = ParseBlockStoreWritebackTimeoutDur(conf); !d) {
    return errors::Wrap(d.error(), "block_store_writeback_timeout_dur");
  }
  if (Error e = block::Validate(conf ? conf->block_store_writeback_put_opts.get() : nullptr)) {
    return errors::Wrap(e, "block_store_writeback_put_opts");
  }
  if (auto d = ParseGCIntervalDur(conf); !d) return errors::Wrap(d.error(), "gc_interval_dur");
  return nullptr;
}

}  // namespace db::volume::controller
