#include "kiln/plugin/host/logs/hook.h"

#include <array>
#include <cmath>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <vector>


namespace kiln::plugin::host::logs {

namespace {

namespace logfile = util::logfile;

// The hook installed in a logger: the hubs attached to it, each with its attachment count.
class HostLogrusHook final : public logfile::Hook {
 public:
  std::vector<logfile::LogLevel> Levels() const override {
    return logfile::LevelsUpTo(logfile::LogLevel::kTrace);
  }

  Error Fire(const logfile::LogEntry& entry) override {
    const StructuredLogEvent event = StructuredLogEventFromEntry(entry);
    // Up to four hubs without an allocation.
    std::array<std::shared_ptr<Hub>, 4> few;
    std::vector<std::shared_ptr<Hub>> more;
    size_t n = 0;
    {
      std::shared_lock lock(mu_);
      for (const auto& [hub, count] : hubs_) {
        if (count == 0) continue;
        if (n < few.size()) {
          few[n] = hub;
        } else {
          more.push_back(hub);
        }
        ++n;
      }
    }
    for (size_t i = 0; i < n; ++i) {
      Hub& hub = i < few.size() ? *few[i] : *more[i - few.size()];
      if (auto r = hub.Emit(&event); !r) return r.error();
    }
    return nullptr;
  }

  void AddHub(const std::shared_ptr<Hub>& hub) {
    std::unique_lock lock(mu_);
    ++hubs_[hub];
  }
  void RemoveHub(const std::shared_ptr<Hub>& hub) {
    std::unique_lock lock(mu_);
    auto it = hubs_.find(hub);
    if (it == hubs_.end()) return;
    if (it->second <= 1) {
      hubs_.erase(it);
    } else {
      --it->second;
    }
  }

 private:
  std::shared_mutex mu_;
  std::map<std::shared_ptr<Hub>, uint64_t> hubs_;
};

struct HostLogrusHookAttachment {
  std::shared_ptr<logfile::HookLogger> logger;
  std::shared_ptr<HostLogrusHook> hook;
  uint64_t refs = 0;
};

struct HostLogrusHookTable {
  std::mutex mu;
  std::map<const bus::bus::Bus*, HostLogrusHookAttachment> by_bus;
};

HostLogrusHookTable& HookTableOfProcess() {
  static auto* table = new HostLogrusHookTable();
  return *table;
}

// Takes every occurrence of the hook out of the logger's table; levels left empty go.
void RemoveLogrusHook(logfile::HookLogger& logger, const logfile::Hook* hook) {
  logfile::HookTable old = logger.ReplaceHooks({});
  logfile::HookTable kept;
  for (auto& [level, hooks] : old) {
    std::vector<std::shared_ptr<logfile::Hook>> rest;
    for (auto& h : hooks) {
      if (h.get() != hook) rest.push_back(std::move(h));
    }
    if (!rest.empty()) kept.emplace(level, std::move(rest));
  }
  (void)logger.ReplaceHooks(std::move(kept));
}

void ReleaseHostLogrusHook(const bus::bus::Bus* bus, const std::shared_ptr<Hub>& hub) {
  HostLogrusHookTable& table = HookTableOfProcess();
  std::lock_guard lock(table.mu);
  auto it = table.by_bus.find(bus);
  if (it == table.by_bus.end()) return;
  HostLogrusHookAttachment& att = it->second;
  att.hook->RemoveHub(hub);
  if (att.refs-- <= 1) {
    if (att.logger) RemoveLogrusHook(*att.logger, att.hook.get());
    table.by_bus.erase(it);
  }
}

// Shortest digits and decimal exponent of a finite value, from its shortest scientific form.
template <class F>
std::string FormatShortest(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(r.ptr - buf));
  std::string out;
  if (!sci.empty() && sci.front() == '-') {
    out += '-';
    sci.remove_prefix(1);
  }
  const size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exp = 0;
  std::string_view es = sci.substr(e + 1);
  if (!es.empty() && es.front() == '+') es.remove_prefix(1);
  std::from_chars(es.data(), es.data() + es.size(), exp);
  if (exp < -4 || exp >= 6) {
    out += digits[0];
    if (digits.size() > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += exp < 0 ? "e-" : "e+";
    const int a = exp < 0 ? -exp : exp;
    if (a < 10) out += '0';
    out += std::to_string(a);
  } else if (exp < 0) {
    out += "0.";
    out.append(static_cast<size_t>(-exp - 1), '0');
    out += digits;
  } else {
    const size_t int_digits = static_cast<size_t>(exp) + 1;
    if (digits.size() <= int_digits) {
      out += digits;
      out.append(int_digits - digits.size(), '0');
    } else {
      out += digits.substr(0, int_digits);
      out += '.';
      out += digits.substr(int_digits);
    }
  }
  return out;
}

const std::string* FindEntryField(const logfile::LogEntry& e, std::string_view key) {
  for (const auto& f : e.fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

}  // namespace

std::string FormatLogFloat(double v) { return FormatShortest(v); }
std::string FormatLogFloat(float v) { return FormatShortest(v); }

StructuredLogLevel StructuredLogLevelFromLogger(logfile::LogLevel level) {
  switch (level) {
    case logfile::LogLevel::kPanic:
    case logfile::LogLevel::kFatal:
      return STRUCTURED_LOG_LEVEL_FATAL;
    case logfile::LogLevel::kError:
      return STRUCTURED_LOG_LEVEL_ERROR;
    case logfile::LogLevel::kWarn:
      return STRUCTURED_LOG_LEVEL_WARN;
    case logfile::LogLevel::kInfo:
      return STRUCTURED_LOG_LEVEL_INFO;
    case logfile::LogLevel::kDebug:
      return STRUCTURED_LOG_LEVEL_DEBUG;
    case logfile::LogLevel::kTrace:
      return STRUCTURED_LOG_LEVEL_TRACE;
  }
  return STRUCTURED_LOG_LEVEL_UNSPECIFIED;
}

StructuredLogEvent StructuredLogEventFromEntry(const logfile::LogEntry& entry) {
  StructuredLogEvent ev;
  // The kebab-case key wins over the snake-case one when an entry carries both.
  const std::string* id = FindEntryField(entry, "plugin-id");
  if (!id || id->empty()) id = FindEntryField(entry, "plugin_id");
  ev.plugin_id = id && !id->empty() ? *id : std::string(kHostPluginID);
  const std::string* key = FindEntryField(entry, "instance-key");
  if (!key) key = FindEntryField(entry, "instance_key");
  if (key) ev.instance_key = *key;
  ev.stream = STRUCTURED_LOG_STREAM_LOGGER;
  ev.level = StructuredLogLevelFromLogger(entry.level);
  ev.message = entry.message;
  // A key given twice keeps its last value, as deriving a logger with the same key does.
  for (const auto& f : entry.fields) ev.fields[f.key] = LogFieldString(f.value);
  if (entry.caller) {
    ev.fields["caller-file"] = entry.caller->file;
    ev.fields["caller-function"] = entry.caller->function;
    ev.fields["caller-line"] = LogFieldString(entry.caller->line);
  }
  return ev;
}

std::function<void()> AttachHostLogrusHook(const bus::bus::Bus* bus,
                                           const std::shared_ptr<logfile::HookLogger>& logger,
                                           const std::shared_ptr<Hub>& hub) {
  HostLogrusHookTable& table = HookTableOfProcess();
  {
    std::lock_guard lock(table.mu);
    auto [it, fresh] = table.by_bus.try_emplace(bus);
    HostLogrusHookAttachment& att = it->second;
    if (fresh) {
      att.hook = std::make_shared<HostLogrusHook>();
      att.logger = logger;
      if (logger) logger->AddHook(att.hook);
    }
    ++att.refs;
    att.hook->AddHub(hub);
  }
  auto once = std::make_shared<std::once_flag>();
  return [once, bus, hub] { std::call_once(*once, [&] { ReleaseHostLogrusHook(bus, hub); }); };
}

std::function<void()> AttachHostLogrusHook(const std::shared_ptr<bus::bus::Bus>& bus,
                                           const base::log::Logger& le,
                                           const std::shared_ptr<Hub>& hub) {
  auto logger = std::dynamic_pointer_cast<logfile::HookLogger>(le.sink());
  if (!logger) {
    le.Warn("plugin log hub not attached: the logger takes no hooks");
    return [] {};
  }
  return AttachHostLogrusHook(bus.get(), logger, hub);
}

}  // namespace kiln::plugin::host::logs
