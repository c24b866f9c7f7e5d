// Log levels, the process logger with its hooks, log files written by a background task per file,
// log-file specifications, and the automatic log file under the storage root's "logs" folder.
//
// The logger is a base::log sink: every base::log::Logger built on it reaches its output and
// hooks. Levels run from panic 0 (least verbose) to trace 6; a logger, hook or file at level L
// passes every entry whose level is at most L.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "base/log/log.h"

namespace kiln::util::logfile {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;
using Clock = std::chrono::system_clock;

enum class LogLevel {
  kPanic = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kDebug = 5,
  kTrace = 6
};

// "panic", "fatal", "error", "warning", "info", "debug", "trace"; "unknown" for other numbers.
std::string_view LogLevelName(LogLevel level);
// Reads a level name without regard to case; "warning" and "warn" both name warn. Fails with
// "not a valid log level: <quoted text>".
Result<LogLevel> ParseLogLevel(std::string_view text);
// The level of a base::log entry, and back (trace to debug; panic and fatal to error).
LogLevel FromBaseLevel(base::log::Level level);
base::log::Level ToBaseLevel(LogLevel level);

// Where an entry was logged from, when the logger records it.
struct LogCaller {
  std::string file;
  std::string function;
  int line = 0;
};

struct LogEntry {
  Clock::time_point time;
  LogLevel level = LogLevel::kInfo;
  std::string message;
  std::vector<base::log::Field> fields;
  std::optional<LogCaller> caller = std::nullopt;
};

// Where formatted entries go.
class LogWriter {
 public:
  virtual ~LogWriter() = default;
  virtual Error Write(std::string_view bytes) = 0;
  // Closing is optional; a writer that cannot be closed answers false.
  virtual bool Closable() const { return false; }
  virtual Error Close() { return nullptr; }
  // The operating-system handle behind the writer, or -1.
  virtual int Fd() const { return -1; }
};

// Standard error.
std::shared_ptr<LogWriter> StderrWriter();
// Drops everything.
std::shared_ptr<LogWriter> DiscardWriter();
// Whether the writer exposes an operating-system handle that is a terminal.
bool WriterIsTerminal(const LogWriter& w);

class Formatter {
 public:
  virtual ~Formatter() = default;
  virtual Result<std::string> Format(const LogEntry& e) const = 0;
  virtual std::unique_ptr<Formatter> Clone() const = 0;
};

// One line: time="<RFC 3339>" level=<name> msg="..." and the fields as key=value in key order.
class TextFormatter final : public Formatter {
 public:
  bool disable_colors = false;
  bool force_colors = false;
  bool full_timestamp = true;
  Result<std::string> Format(const LogEntry& e) const override;
  std::unique_ptr<Formatter> Clone() const override {
    return std::make_unique<TextFormatter>(*this);
  }
};

// One JSON object per line with "time", "level", "msg" and one key per field.
class JsonFormatter final : public Formatter {
 public:
  Result<std::string> Format(const LogEntry& e) const override;
  std::unique_ptr<Formatter> Clone() const override {
    return std::make_unique<JsonFormatter>(*this);
  }
};

class Hook {
 public:
  virtual ~Hook() = default;
  // The levels served, least verbose first.
  virtual std::vector<LogLevel> Levels() const = 0;
  virtual Error Fire(const LogEntry& e) = 0;
};

// Every level from panic to level.
std::vector<LogLevel> LevelsUpTo(LogLevel level);

// The hooks of a logger by level, each list in the order the hooks were added.
using HookTable = std::map<LogLevel, std::vector<std::shared_ptr<Hook>>>;

// The process logger: an output with its formatter and level, and hooks per level.
class HookLogger final : public base::log::Sink {
 public:
  HookLogger(std::shared_ptr<LogWriter> out, std::unique_ptr<Formatter> formatter, LogLevel level);

  void SetLogLevel(LogLevel level);
  LogLevel GetLogLevel() const;
  void SetOutput(std::shared_ptr<LogWriter> out);
  std::shared_ptr<LogWriter> GetOutput() const;
  // A copy of the formatter.
  std::unique_ptr<Formatter> GetFormatter() const;
  // Registers the hook for the levels it reports now.
  void AddHook(std::shared_ptr<Hook> hook);
  // Installs a whole hook table and answers the one it replaces.
  HookTable ReplaceHooks(HookTable hooks);

  // Produces an entry at any of the seven levels.
  void LogAt(LogLevel level, std::string_view message, std::vector<base::log::Field> fields);
  void Write(base::log::Level level, std::string_view message,
             std::span<const base::log::Field> fields) override;

 private:
  mutable std::mutex mu_;
  std::shared_ptr<LogWriter> out_;
  std::unique_ptr<Formatter> formatter_;
  std::atomic<int> level_;
  HookTable hooks_;
};

// Writes entries to a log file from a task of its own: Fire only queues a copy, so logging never
// waits for the disk. The queue is bounded in entries and in bytes: past max_queued entries or
// max_queued_bytes of entry text the oldest are dropped (the newest entry is always kept), and
// the file then gets a warning that says how many were lost. With the batch the writer is
// writing, a hook holds at most twice its bound.
class FileHook final : public Hook, public std::enable_shared_from_this<FileHook> {
 public:
  static constexpr size_t kDefaultMaxQueued = 16384;
  static constexpr size_t kDefaultMaxQueuedBytes = size_t{32} << 20;

  // A running hook; format "json" writes JSON lines, anything else text.
  static std::shared_ptr<FileHook> New(std::shared_ptr<LogWriter> w, LogLevel level,
                                       std::string_view format,
                                       size_t max_queued = kDefaultMaxQueued,
                                       size_t max_queued_bytes = kDefaultMaxQueuedBytes);
  ~FileHook() override;

  std::vector<LogLevel> Levels() const override { return LevelsUpTo(level_); }
  Error Fire(const LogEntry& e) override;
  // Stops taking entries, writes everything queued, then closes the writer. Later calls do nothing.
  Error Close();

 private:
  FileHook(std::shared_ptr<LogWriter> w, LogLevel level, std::unique_ptr<Formatter> f,
           size_t max_queued, size_t max_queued_bytes);
  void RunWriter();
  void WriteBatch(std::deque<LogEntry>& batch, size_t dropped);

  std::shared_ptr<LogWriter> w_;
  std::unique_ptr<Formatter> formatter_;
  LogLevel level_;
  size_t max_queued_;
  size_t max_queued_bytes_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<LogEntry> queue_;
  size_t queued_bytes_ = 0;
  size_t dropped_ = 0;
  bool closed_ = false;
  bool drained_ = false;
  std::once_flag close_once_;
  Error close_err_;
};

// Writes entries up to its level to the console, one write at a time.
class ConsoleHook final : public Hook {
 public:
  ConsoleHook(std::shared_ptr<LogWriter> w, std::unique_ptr<Formatter> f, LogLevel level)
      : w_(std::move(w)), formatter_(std::move(f)), level_(level) {}
  std::vector<LogLevel> Levels() const override { return LevelsUpTo(level_); }
  Error Fire(const LogEntry& e) override;

 private:
  std::shared_ptr<LogWriter> w_;
  std::unique_ptr<Formatter> formatter_;
  LogLevel level_;
  std::mutex mu_;
};

struct LogFileSpec {
  LogLevel level = LogLevel::kDebug;
  std::string format = "text";
  std::string path;
};

// "log file disabled": what the spec "none" parses to.
const Error& ErrLogFileDisabled();

// "[level=LEVEL;][format=FORMAT;]path=PATH", or a bare path; templates in the path are expanded
// at now.
Result<LogFileSpec> ParseLogFileSpec(std::string_view text, Clock::time_point now);
// Every spec but the disabled ones, or the first error.
Result<std::vector<LogFileSpec>> ParseLogFileSpecs(const std::vector<std::string>& texts,
                                                   Clock::time_point now);
// Replaces {ts} (YYYYMMDD-HHmmss), {YYYY}, {MM}, {DD}, {HH}, {mm} and {ss} with now's local time.
std::string ExpandTemplate(std::string_view text, Clock::time_point now);

using Closer = std::function<Error()>;

// Opens every file (appending, owner-only permissions, folders made as needed) and adds a file
// hook for each; a closer closes them in order. On failure the hooks made so far are closed.
Result<Closer> AttachLogFiles(HookLogger& logger, const std::vector<LogFileSpec>& specs);
// Raises the logger to the most verbose level of the specs while keeping the console at its own.
void EnsureLoggerLevel(HookLogger& logger, const std::vector<LogFileSpec>& specs);

// The automatic log file: <root>/logs/{ts}.log at debug in text form, unless KILN_LOG_FILE is set
// to anything not blank or the root is empty.
std::optional<LogFileSpec> BuildAutoDefaultSpec(std::string_view storage_root,
                                                Clock::time_point now);

struct Retention {
  std::chrono::hours duration;
  std::string warning;  // empty when none
};
// Days of retention from a variable's value (7 when empty, not positive or not a number).
Retention ResolveRetention(std::string_view var_name, std::string_view value);

struct PruneResult {
  size_t deleted = 0;
  Error err;
};
// Deletes the ".log" files of dir older than max_age, and all but the keep newest (keep > 0).
PruneResult PruneOldLogs(const std::string& dir, Clock::duration max_age, size_t keep,
                         Clock::time_point now);

inline constexpr size_t kAutoLogFilesKept = 8;

// Prunes the logs folder and attaches the automatic log file; no closer when none applies.
Result<std::optional<Closer>> EnableAutoDefault(HookLogger& logger, const base::log::Logger& le,
                                                std::string_view storage_root,
                                                std::string_view retention_var,
                                                Clock::time_point now);

// The first variable whose trimmed value names a level, else the default.
LogLevel ResolveLogLevel(const std::vector<std::string>& var_names, LogLevel def);

}  // namespace kiln::util::logfile
