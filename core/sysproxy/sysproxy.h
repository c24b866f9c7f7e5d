// The system proxy: per-user settings read from the key tree (the Internet Settings values of
// the user's registry hive) and kept current by a watcher, the conventional proxy environment
// variables first, and for each request the proxy to use or a direct connection.
#pragma once

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/errors/errors.h"
#include "base/log/log.h"
#include "platform/http/http.h"

namespace core::sysproxy {

inline constexpr const char* kSettingsKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings";

struct Settings {
  std::map<std::string, platform::http::Url> byScheme;  // "", "http", "https", "socks"
  std::vector<std::string> bypass;                       // lower-cased patterns
  bool local = false;                                    // "<local>" was listed
  std::string autoConfig;                                // shown only; never fetched

  std::optional<platform::http::Url> ProxyFor(const platform::http::Url& url) const;
};
using SettingsPtr = std::shared_ptr<const Settings>;

// Null when nothing is configured (connect directly).
SettingsPtr ParseSettings(bool enabled, const std::string& server, const std::string& override_list,
                          const std::string& auto_config);
// The text form used in log messages; "none" for null.
std::string String(const SettingsPtr& s);
// The proxy of a URL under s; none for null settings.
std::optional<platform::http::Url> ProxyFor(const SettingsPtr& s, const platform::http::Url& url);
// The star pattern match of the bypass list (both texts lower-case).
bool match(std::string_view pattern, std::string_view text);

// What the conventional environment variables say for a URL: a proxy, or none when they name
// none (then the settings decide).
base::errors::Result<std::optional<platform::http::Url>> FromEnvironment(const platform::http::Url& url);

// Keeps the settings of one key current: reads them, then re-reads at every change, on a thread
// of its own for the watcher's life.
class Watcher {
 public:
  Watcher(std::string key_path, std::shared_ptr<std::atomic<std::shared_ptr<const base::log::Logger>>> log);
  ~Watcher();
  SettingsPtr Current() const { return current_.load(); }
  // Blocks until the watcher has taken at least n readings (the first is taken before the
  // constructor returns) or has ended.
  void WaitReadings(uint64_t n);

 private:
  void Loop();
  base::log::Logger Log() const;
  SettingsPtr Read() const;

  std::string key_path_;
  std::shared_ptr<std::atomic<std::shared_ptr<const base::log::Logger>>> log_;
  std::atomic<SettingsPtr> current_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t readings_ = 0;
  bool ended_ = false;
  struct WatchBox;
  std::unique_ptr<WatchBox> watch_;
  std::thread thread_;
};

// The proxy function of the process's HTTP client: the environment first, then the settings
// (the watcher starts on first use).
base::errors::Result<std::optional<platform::http::Url>> Proxy(const platform::http::Request& req);
// Gives this package a logger (field "component" = "sysproxy") and logs the settings in force.
void SetLogger(const base::log::Logger* log);
// Installs Proxy into the process's default HTTP client.
void Install();

}  // namespace core::sysproxy
