#include <algorithm>
#include <cctype>
#include <ctime>

#include "kiln/util/logfile/logfile.h"
#include "platform/term/term.h"
#include "proto/runtime/format.h"

namespace kiln::util::logfile {

namespace {

constexpr std::string_view kLevelNames[] = {"panic", "fatal", "error", "warning",
                                            "info",  "debug", "trace"};

class FdLogWriter final : public LogWriter {
 public:
  explicit FdLogWriter(int fd) : fd_(fd) {}
  Error Write(std::string_view bytes) override { return platform::term::WriteAll(fd_, bytes); }
  int Fd() const override { return fd_; }

 private:
  int fd_;
};

class DiscardLogWriter final : public LogWriter {
 public:
  Error Write(std::string_view) override { return nullptr; }
};

// Local time as RFC 3339 with its offset: 2026-01-04T09:03:05+01:00.
std::string FormatLogTime(Clock::time_point t) {
  std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  off = off < 0 ? -off : off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off / 60) % 60);
}

void AppendTextValue(std::string& out, std::string_view v) {
  bool plain = !v.empty();
  for (unsigned char c : v) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c >= 0x7f) {
      plain = false;
      break;
    }
  }
  if (plain) {
    out += v;
  } else {
    proto::runtime::AppendQuoted(out, v);
  }
}

std::vector<base::log::Field> SortedFields(const std::vector<base::log::Field>& fields) {
  std::vector<base::log::Field> sorted = fields;
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const auto& a, const auto& b) { return a.key < b.key; });
  return sorted;
}

std::string_view LevelColor(LogLevel level) {
  switch (level) {
    case LogLevel::kPanic:
    case LogLevel::kFatal:
    case LogLevel::kError:
      return "\x1b[31m";
    case LogLevel::kWarn:
      return "\x1b[33m";
    case LogLevel::kInfo:
      return "\x1b[36m";
    default:
      return "\x1b[37m";
  }
}

}  // namespace

std::string_view LogLevelName(LogLevel level) {
  int n = static_cast<int>(level);
  return n >= 0 && n <= 6 ? kLevelNames[n] : "unknown";
}

Result<LogLevel> ParseLogLevel(std::string_view text) {
  std::string lower;
  for (char c : text) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "warn") return LogLevel::kWarn;
  for (int i = 0; i <= 6; ++i) {
    if (lower == kLevelNames[i]) return static_cast<LogLevel>(i);
  }
  return base::errors::Fail(
      base::errors::New("not a valid log level: " + proto::runtime::Quote(text)));
}

LogLevel FromBaseLevel(base::log::Level level) {
  switch (level) {
    case base::log::Level::kDebug:
      return LogLevel::kDebug;
    case base::log::Level::kInfo:
      return LogLevel::kInfo;
    case base::log::Level::kWarn:
      return LogLevel::kWarn;
    case base::log::Level::kError:
      return LogLevel::kError;
  }
  return LogLevel::kInfo;
}

base::log::Level ToBaseLevel(LogLevel level) {
  if (level >= LogLevel::kDebug) return base::log::Level::kDebug;
  if (level == LogLevel::kInfo) return base::log::Level::kInfo;
  if (level == LogLevel::kWarn) return base::log::Level::kWarn;
  return base::log::Level::kError;
}

std::shared_ptr<LogWriter> StderrWriter() {
  static const auto* w = new std::shared_ptr<LogWriter>(std::make_shared<FdLogWriter>(2));
  return *w;
}

std::shared_ptr<LogWriter> DiscardWriter() { return std::make_shared<DiscardLogWriter>(); }

bool WriterIsTerminal(const LogWriter& w) { return platform::term::IsTerminal(w.Fd()); }

std::vector<LogLevel> LevelsUpTo(LogLevel level) {
  std::vector<LogLevel> out;
  for (int i = 0; i <= static_cast<int>(level) && i <= 6; ++i) out.push_back(LogLevel(i));
  return out;
}

Result<std::string> TextFormatter::Format(const LogEntry& e) const {
  std::string line;
  bool colors = force_colors && !disable_colors;
  if (full_timestamp) {
    line += "time=\"" + FormatLogTime(e.time) + "\" ";
  }
  line += "level=";
  if (colors) line += LevelColor(e.level);
  line += LogLevelName(e.level);
  if (colors) line += "\x1b[0m";
  line += " msg=";
  AppendTextValue(line, e.message);
  for (const auto& f : SortedFields(e.fields)) {
    line += ' ';
    line += f.key;
    line += '=';
    AppendTextValue(line, f.value);
  }
  line += '\n';
  return line;
}

Result<std::string> JsonFormatter::Format(const LogEntry& e) const {
  std::string line = "{";
  auto add = [&line](std::string_view k, std::string_view v) {
    if (line.size() > 1) line += ',';
    proto::runtime::AppendJsonString(line, k);
    line += ':';
    proto::runtime::AppendJsonString(line, v);
  };
  add("time", FormatLogTime(e.time));
  add("level", LogLevelName(e.level));
  add("msg", e.message);
  for (const auto& f : SortedFields(e.fields)) {
    if (f.key == "time" || f.key == "level" || f.key == "msg") continue;
    add(f.key, f.value);
  }
  line += "}\n";
  return line;
}

HookLogger::HookLogger(std::shared_ptr<LogWriter> out, std::unique_ptr<Formatter> formatter,
                       LogLevel level)
    : out_(std::move(out)), formatter_(std::move(formatter)), level_(static_cast<int>(level)) {
  SetLevel(ToBaseLevel(level));
}

void HookLogger::SetLogLevel(LogLevel level) {
  level_.store(static_cast<int>(level));
  SetLevel(ToBaseLevel(level));
}

LogLevel HookLogger::GetLogLevel() const { return LogLevel(level_.load()); }

void HookLogger::SetOutput(std::shared_ptr<LogWriter> out) {
  std::lock_guard lock(mu_);
  out_ = std::move(out);
}

std::shared_ptr<LogWriter> HookLogger::GetOutput() const {
  std::lock_guard lock(mu_);
  return out_;
}

std::unique_ptr<Formatter> HookLogger::GetFormatter() const {
  std::lock_guard lock(mu_);
  return formatter_->Clone();
}

void HookLogger::AddHook(std::shared_ptr<Hook> hook) {
  std::vector<LogLevel> levels = hook->Levels();
  std::lock_guard lock(mu_);
  for (LogLevel level : levels) hooks_[level].push_back(hook);
}

HookTable HookLogger::ReplaceHooks(HookTable hooks) {
  std::lock_guard lock(mu_);
  std::swap(hooks_, hooks);
  return hooks;
}

void HookLogger::LogAt(LogLevel level, std::string_view message,
                       std::vector<base::log::Field> fields) {
  if (static_cast<int>(level) > level_.load()) return;
  LogEntry e{Clock::now(), level, std::string(message), std::move(fields)};
  std::vector<std::shared_ptr<Hook>> fire;
  {
    std::lock_guard lock(mu_);
    if (auto it = hooks_.find(level); it != hooks_.end()) fire = it->second;
    auto line = formatter_->Format(e);
    if (line) (void)out_->Write(*line);
  }
  for (const auto& hook : fire) (void)hook->Fire(e);
}

void HookLogger::Write(base::log::Level level, std::string_view message,
                       std::span<const base::log::Field> fields) {
  LogAt(FromBaseLevel(level), message, {fields.begin(), fields.end()});
}

Error ConsoleHook::Fire(const LogEntry& e) {
  auto line = formatter_->Format(e);
  if (!line) return line.error();
  std::lock_guard lock(mu_);
  return w_->Write(*line);
}

}  // namespace kiln::util::logfile
