// Structured logging.
//
// A Logger is an immutable entry: a sink and a list of named fields (kebab-case names such as
// "plugin-id"). Deriving one with more fields leaves the given logger unchanged. The default sink
// writes one text line per entry to standard error:
//
//   2026-12-16T20:51:58.123Z INFO routine exited plugin-id=core error="context canceled"
#pragma once

#include <fmt/format.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/errors/errors.h"

namespace base::log {

enum class Level { kDebug = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "debug", "info", "warn", "error".
std::string_view LevelName(Level level);
// Reads a level name (also "warning"); false when the text names none.
bool ParseLevel(std::string_view text, Level* out);

struct Field {
  std::string key;
  std::string value;
};

// Where entries go. Entries below the sink's level are dropped before they are formatted.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual void Write(Level level, std::string_view message, std::span<const Field> fields) = 0;
  void SetLevel(Level level) { level_.store(level, std::memory_order_relaxed); }
  Level GetLevel() const { return level_.load(std::memory_order_relaxed); }
  bool Enabled(Level level) const { return level >= GetLevel(); }

 private:
  std::atomic<Level> level_{Level::kInfo};
};

// The process-wide sink that writes text lines to standard error (level info until set).
std::shared_ptr<Sink> StderrSink();

// Keeps every entry in memory, for tests of log lines.
class MemorySink : public Sink {
 public:
  struct Entry {
    Level level;
    std::string message;
    std::vector<Field> fields;
    // The value of the named field, or null.
    const std::string* Get(std::string_view key) const;
  };
  MemorySink() { SetLevel(Level::kDebug); }
  void Write(Level level, std::string_view message, std::span<const Field> fields) override;
  std::vector<Entry> Entries() const;

 private:
  mutable std::mutex mu_;
  std::vector<Entry> entries_;
};

class Logger {
 public:
  // A logger without fields on the standard-error sink.
  Logger();
  explicit Logger(std::shared_ptr<Sink> sink);

  // A derived logger with one more field; the value is formatted with fmt.
  template <class V>
  Logger WithField(std::string_view key, const V& value) const {
    return With(std::string(key), fmt::format("{}", value));
  }
  Logger WithField(std::string_view key, std::string_view value) const {
    return With(std::string(key), std::string(value));
  }
  Logger WithField(std::string_view key, const char* value) const {
    return WithField(key, std::string_view(value));
  }
  // A derived logger with the "error" field; a null error adds nothing.
  Logger WithError(const errors::Error& err) const;

  void Log(Level level, std::string_view message) const;
  void Debug(std::string_view message) const { Log(Level::kDebug, message); }
  void Info(std::string_view message) const { Log(Level::kInfo, message); }
  void Warn(std::string_view message) const { Log(Level::kWarn, message); }
  void Error(std::string_view message) const { Log(Level::kError, message); }

  template <class... Args>
  void Logf(Level level, fmt::format_string<Args...> format, Args&&... args) const {
    if (Enabled(level)) Log(level, fmt::format(format, std::forward<Args>(args)...));
  }
  template <class... Args>
  void Debugf(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(Level::kDebug, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Infof(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(Level::kInfo, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Warnf(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(Level::kWarn, format, std::forward<Args>(args)...);
  }
  template <class... Args>
  void Errorf(fmt::format_string<Args...> format, Args&&... args) const {
    Logf(Level::kError, format, std::forward<Args>(args)...);
  }

  bool Enabled(Level level) const { return sink_->Enabled(level); }
  // The fields in the order they were added.
  std::vector<Field> Fields() const;
  const std::shared_ptr<Sink>& sink() const { return sink_; }

 private:
  struct Node {
    std::shared_ptr<const Node> parent;
    Field field;
    size_t depth;
  };
  Logger With(std::string key, std::string value) const;

  std::shared_ptr<Sink> sink_;
  std::shared_ptr<const Node> fields_;
};

}  // namespace base::log
