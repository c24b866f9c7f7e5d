#include "base/log/log.h"

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

namespace base::log {

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kDebug:
      return "debug";
    case Level::kInfo:
      return "info";
    case Level::kWarn:
      return "warn";
    case Level::kError:
      return "error";
  }
  return "unknown";
}

bool ParseLevel(std::string_view text, Level* out) {
  static constexpr std::pair<std::string_view, Level> kNames[] = {
      {"debug", Level::kDebug},  {"info", Level::kInfo},   {"warn", Level::kWarn},
      {"warning", Level::kWarn}, {"error", Level::kError},
  };
  for (const auto& [name, level] : kNames) {
    if (text.size() == name.size() &&
        std::equal(text.begin(), text.end(), name.begin(), [](char a, char b) {
          return std::tolower(static_cast<unsigned char>(a)) == b;
        })) {
      *out = level;
      return true;
    }
  }
  return false;
}

namespace {

// Quotes a value that would not read back as one token.
void AppendValue(std::string& out, std::string_view value) {
  const bool plain = !value.empty() && value.find_first_of(" \t\n\r\"=") == std::string_view::npos;
  if (plain) {
    out += value;
    return;
  }
  out += '"';
  for (char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        out += c;
    }
  }
  out += '"';
}

class SpdlogSink final : public Sink {
 public:
  SpdlogSink() : logger_("ostravine", std::make_shared<spdlog::sinks::stderr_sink_mt>()) {
    logger_.set_pattern("%Y-%m-%dT%H:%M:%S.%eZ %v", spdlog::pattern_time_type::utc);
    logger_.set_level(spdlog::level::trace);
    logger_.flush_on(spdlog::level::trace);
  }
  void Write(Level level, std::string_view message, std::span<const Field> fields) override {
    std::string line;
    for (char c : LevelName(level)) line += static_cast<char>(std::toupper(c));
    line += ' ';
    line += message;
    for (const Field& f : fields) {
      line += ' ';
      line += f.key;
      line += '=';
      AppendValue(line, f.value);
    }
    logger_.log(ToSpd(level), line);
  }

 private:
  static spdlog::level::level_enum ToSpd(Level level) {
    switch (level) {
      case Level::kDebug:
        return spdlog::level::debug;
      case Level::kInfo:
        return spdlog::level::info;
      case Level::kWarn:
        return spdlog::level::warn;
      case Level::kError:
        return spdlog::level::err;
    }
    return spdlog::level::info;
  }
  spdlog::logger logger_;
};

}  // namespace

std::shared_ptr<Sink> StderrSink() {
  static const auto* sink = new std::shared_ptr<Sink>(std::make_shared<SpdlogSink>());
  return *sink;
}

const std::string* MemorySink::Entry::Get(std::string_view key) const {
  for (const Field& f : fields) {
    if (f.key == key) return &f.value;
  }
  return nullptr;
}

void MemorySink::Write(Level level, std::string_view message, std::span<const Field> fields) {
  std::lock_guard lock(mu_);
  entries_.push_back(Entry{level, std::string(message), {fields.begin(), fields.end()}});
}

std::vector<MemorySink::Entry> MemorySink::Entries() const {
  std::lock_guard lock(mu_);
  return entries_;
}

Logger::Logger() : sink_(StderrSink()) {}
Logger::Logger(std::shared_ptr<Sink> sink) : sink_(std::move(sink)) {}

Logger Logger::With(std::string key, std::string value) const {
  Logger out(*this);
  out.fields_ = std::make_shared<const Node>(
      Node{fields_, Field{std::move(key), std::move(value)}, fields_ ? fields_->depth + 1 : 1});
  return out;
}

Logger Logger::WithError(const errors::Error& err) const {
  if (!err) return *this;
  return With("error", err.Message());
}

std::vector<Field> Logger::Fields() const {
  std::vector<Field> out(fields_ ? fields_->depth : 0);
  size_t i = out.size();
  for (const Node* n = fields_.get(); n; n = n->parent.get()) out[--i] = n->field;
  return out;
}

void Logger::Log(Level level, std::string_view message) const {
  if (!sink_->Enabled(level)) return;
  std::vector<Field> fields = Fields();
  sink_->Write(level, message, fields);
}

}  // namespace base::log
