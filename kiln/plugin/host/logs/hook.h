// The host logger hook: copies every entry of the plugin host's structured logger into the
// plugin log hubs attached to it, as events of stream STRUCTURED_LOG_STREAM_LOGGER attributed to
// the plugin named by the entry's "plugin-id" field (the host itself, "plugin-host", without one).
//
// One hook per bus sits in the logger it was first attached with; every hub attached for that bus
// receives its entries until its release function runs:
//
//   auto release = AttachHostLogrusHook(bus, le, root->GetStructuredLogs());
//   ...
//   release();
#pragma once

#include <charconv>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "kiln/plugin/host/logs/hub.h"
#include "kiln/util/logfile/logfile.h"

namespace bus::bus {
class Bus;
}

namespace kiln::plugin::host::logs {

// The plugin id of entries without one.
inline constexpr std::string_view kHostPluginID = "plugin-host";

// Attaches the hub to the logger hook of the bus (compared by identity), installing the hook in
// the logger when the bus has none yet; the bus's hook otherwise stays in the logger it was first
// added to. The same hub attached twice counts twice. The answer detaches once; later calls do
// nothing.
std::function<void()> AttachHostLogrusHook(const bus::bus::Bus* bus,
                                           const std::shared_ptr<util::logfile::HookLogger>& logger,
                                           const std::shared_ptr<Hub>& hub);
// As above with the process logger behind a logger entry. A logger whose sink takes no hooks
// gets none: the hub then receives nothing, and a warning says so.
std::function<void()> AttachHostLogrusHook(const std::shared_ptr<bus::bus::Bus>& bus,
                                           const base::log::Logger& le,
                                           const std::shared_ptr<Hub>& hub);

// The event of one logger entry; sequence and timestamp are left for the hub.
StructuredLogEvent StructuredLogEventFromEntry(const util::logfile::LogEntry& entry);
StructuredLogLevel StructuredLogLevelFromLogger(util::logfile::LogLevel level);

// A field value that offers a text form.
template <class T>
concept LogFieldStringer = requires(const T& v) {
  { v.String() } -> std::convertible_to<std::string>;
};

// The shortest decimal that reads back to the same value, in plain notation while the decimal
// exponent lies between -4 and 5 and in exponent notation otherwise (1e+06, 2.5e-05).
std::string FormatLogFloat(double v);
std::string FormatLogFloat(float v);

// The text form of a field value: texts as they are, booleans, integers of every width as
// decimals (an 8-bit value too), floating point by FormatLogFloat, a value with String() by it,
// an error by its text, anything else as the empty text. Types are matched exactly.
template <class T>
std::string LogFieldString(const T& v) {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, std::string> || std::is_same_v<U, std::string_view>) {
    return std::string(v);
  } else if constexpr (std::is_same_v<U, const char*> || std::is_same_v<U, char*>) {
    return v ? std::string(v) : std::string();
  } else if constexpr (std::is_array_v<U> && std::is_same_v<std::remove_extent_t<U>, char>) {
    return std::string(v);
  } else if constexpr (std::is_same_v<U, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_same_v<U, signed char> || std::is_same_v<U, short> ||
                       std::is_same_v<U, int> || std::is_same_v<U, long> ||
                       std::is_same_v<U, long long> || std::is_same_v<U, unsigned char> ||
                       std::is_same_v<U, unsigned short> || std::is_same_v<U, unsigned int> ||
                       std::is_same_v<U, unsigned long> || std::is_same_v<U, unsigned long long>) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    return std::string(buf, r.ptr);
  } else if constexpr (std::is_same_v<U, double> || std::is_same_v<U, float>) {
    return FormatLogFloat(v);
  } else if constexpr (LogFieldStringer<U>) {
    return std::string(v.String());
  } else if constexpr (std::is_same_v<U, base::errors::Error>) {
    return v.Message();
  } else {
    return std::string();
  }
}

}  // namespace kiln::plugin::host::logs
