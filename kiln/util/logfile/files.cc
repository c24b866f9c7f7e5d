#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "kiln/entrypoint/storageroot.h"
#include "kiln/util/logfile/logfile.h"
#include "proto/runtime/format.h"

namespace kiln::util::logfile {

using base::errors::Fail;
namespace stdfs = std::filesystem;

namespace {

std::string_view TrimLogSpace(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return s;
}

void ReplaceAllIn(std::string& s, std::string_view from, std::string_view to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
}

// A log file opened for appending. A file made here is the owner's alone.
class AppendFileWriter final : public LogWriter {
 public:
  static Result<std::shared_ptr<AppendFileWriter>> Open(const std::string& path) {
    std::error_code ec;
    bool existed = stdfs::exists(path, ec);
    std::FILE* f = std::fopen(path.c_str(), "a");
    if (f == nullptr) {
      return Fail(
          base::errors::Errorf("open {}: {}", path, std::generic_category().message(errno)));
    }
    if (!existed) {
      stdfs::permissions(path, stdfs::perms::owner_read | stdfs::perms::owner_write,
                         stdfs::perm_options::replace, ec);
    }
    return std::make_shared<AppendFileWriter>(f);
  }
  explicit AppendFileWriter(std::FILE* f) : f_(f) {}
  ~AppendFileWriter() override {
    if (f_ != nullptr) std::fclose(f_);
  }
  Error Write(std::string_view bytes) override {
    if (f_ == nullptr) return base::errors::New("log file closed");
    if (std::fwrite(bytes.data(), 1, bytes.size(), f_) != bytes.size() || std::fflush(f_) != 0) {
      return base::errors::New("write log file failed");
    }
    return nullptr;
  }
  bool Closable() const override { return true; }
  Error Close() override {
    if (f_ == nullptr) return nullptr;
    int rc = std::fclose(std::exchange(f_, nullptr));
    return rc == 0 ? Error() : base::errors::New("close log file failed");
  }

 private:
  std::FILE* f_;
};

}  // namespace

const Error& ErrLogFileDisabled() {
  static const Error err = base::errors::New("log file disabled");
  return err;
}

std::string ExpandTemplate(std::string_view text, Clock::time_point now) {
  std::time_t secs = Clock::to_time_t(now);
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  std::string yyyy = fmt::format("{:04}", tm.tm_year + 1900);
  std::string mo = fmt::format("{:02}", tm.tm_mon + 1), dd = fmt::format("{:02}", tm.tm_mday);
  std::string hh = fmt::format("{:02}", tm.tm_hour), mi = fmt::format("{:02}", tm.tm_min),
              ss = fmt::format("{:02}", tm.tm_sec);
  std::string out(text);
  ReplaceAllIn(out, "{ts}", yyyy + mo + dd + "-" + hh + mi + ss);
  ReplaceAllIn(out, "{YYYY}", yyyy);
  ReplaceAllIn(out, "{MM}", mo);
  ReplaceAllIn(out, "{DD}", dd);
  ReplaceAllIn(out, "{HH}", hh);
  ReplaceAllIn(out, "{mm}", mi);
  ReplaceAllIn(out, "{ss}", ss);
  return out;
}

Result<LogFileSpec> ParseLogFileSpec(std::string_view text, Clock::time_point now) {
  text = TrimLogSpace(text);
  if (text.empty()) return Fail(base::errors::New("empty log file spec"));
  if (text == "none") return Fail(ErrLogFileDisabled());
  LogFileSpec spec;
  if (text.find(';') == std::string_view::npos && text.find('=') == std::string_view::npos) {
    spec.path = ExpandTemplate(text, now);
    return spec;
  }
  std::vector<std::string_view> segments;
  for (size_t start = 0;;) {
    size_t semi = text.find(';', start);
    segments.push_back(text.substr(start, semi == std::string_view::npos ? semi : semi - start));
    if (semi == std::string_view::npos) break;
    start = semi + 1;
  }
  for (size_t i = 0; i < segments.size(); ++i) {
    std::string_view seg = TrimLogSpace(segments[i]);
    if (seg.empty()) continue;
    size_t eq = seg.find('=');
    if (eq == std::string_view::npos) {
      if (i + 1 != segments.size()) {
        return Fail(
            base::errors::New("invalid field " + proto::runtime::Quote(seg) + ": missing '='"));
      }
      spec.path = ExpandTemplate(seg, now);
      continue;
    }
    std::string_view key = TrimLogSpace(seg.substr(0, eq));
    std::string_view value = TrimLogSpace(seg.substr(eq + 1));
    if (key == "path") {
      spec.path = ExpandTemplate(value, now);
    } else if (key == "level") {
      auto level = ParseLogLevel(value);
      if (!level) {
        return Fail(base::errors::WithCause(
            "invalid level " + proto::runtime::Quote(value) + ": " + level.error().Message(),
            level.error()));
      }
      spec.level = *level;
    } else if (key == "format") {
      if (value != "text" && value != "json") {
        return Fail(base::errors::New("invalid format " + proto::runtime::Quote(value) +
                                      ": must be \"text\" or \"json\""));
      }
      spec.format = std::string(value);
    } else {
      return Fail(base::errors::New("unknown key " + proto::runtime::Quote(key)));
    }
  }
  if (spec.path.empty()) return Fail(base::errors::New("missing path in log file spec"));
  return spec;
}

Result<std::vector<LogFileSpec>> ParseLogFileSpecs(const std::vector<std::string>& texts,
                                                   Clock::time_point now) {
  std::vector<LogFileSpec> specs;
  for (const std::string& t : texts) {
    auto spec = ParseLogFileSpec(t, now);
    if (!spec) {
      if (spec.error() == ErrLogFileDisabled()) continue;
      return Fail(spec.error());
    }
    specs.push_back(std::move(*spec));
  }
  return specs;
}

Result<Closer> AttachLogFiles(HookLogger& logger, const std::vector<LogFileSpec>& specs) {
  std::vector<std::shared_ptr<FileHook>> hooks;
  auto close_all = [](const std::vector<std::shared_ptr<FileHook>>& hs) {
    std::vector<Error> errs;
    for (const auto& h : hs) errs.push_back(h->Close());
    return base::errors::Join(std::move(errs));
  };
  for (const LogFileSpec& spec : specs) {
    stdfs::path parent = stdfs::path(spec.path).parent_path();
    if (!parent.empty()) {
      if (Error err = kiln::entrypoint::MakeStateDirs(parent.string())) {
        (void)close_all(hooks);
        return Fail(err);
      }
    }
    auto w = AppendFileWriter::Open(spec.path);
    if (!w) {
      (void)close_all(hooks);
      return Fail(w.error());
    }
    auto hook = FileHook::New(*w, spec.level, spec.format);
    logger.AddHook(hook);
    hooks.push_back(std::move(hook));
  }
  return Closer([hooks, close_all] { return close_all(hooks); });
}

void EnsureLoggerLevel(HookLogger& logger, const std::vector<LogFileSpec>& specs) {
  LogLevel current = logger.GetLogLevel();
  LogLevel most = current;
  for (const auto& s : specs) most = std::max(most, s.level);
  if (current >= most) return;
  std::shared_ptr<LogWriter> out = logger.GetOutput();
  std::unique_ptr<Formatter> f = logger.GetFormatter();
  if (auto* text = dynamic_cast<TextFormatter*>(f.get());
      text != nullptr && !text->disable_colors && WriterIsTerminal(*out)) {
    text->force_colors = true;
  }
  logger.AddHook(std::make_shared<ConsoleHook>(out, std::move(f), current));
  logger.SetOutput(DiscardWriter());
  logger.SetLogLevel(most);
}

std::optional<LogFileSpec> BuildAutoDefaultSpec(std::string_view storage_root,
                                                Clock::time_point now) {
  const char* configured = std::getenv("KILN_LOG_FILE");
  if (configured != nullptr && !TrimLogSpace(configured).empty()) return std::nullopt;
  if (storage_root.empty()) return std::nullopt;
  LogFileSpec spec;
  spec.path =
      ExpandTemplate((stdfs::path(std::string(storage_root)) / "logs" / "{ts}.log").string(), now);
  return spec;
}

Retention ResolveRetention(std::string_view var_name, std::string_view value) {
  constexpr std::chrono::hours kDefault(24 * 7);
  std::string_view v = TrimLogSpace(value);
  if (v.empty()) return {kDefault, ""};
  long long days = 0;
  const char* begin = v.data() + (v.front() == '+' ? 1 : 0);
  auto [ptr, ec] = std::from_chars(begin, v.data() + v.size(), days);
  if (ec != std::errc() || ptr != v.data() + v.size() || begin == v.data() + v.size()) {
    return {kDefault, std::string(var_name) + "=" + proto::runtime::Quote(v) +
                          " is not a non-negative integer; using default retention"};
  }
  if (days <= 0) return {kDefault, ""};
  // Far-off values are capped at a century rather than overflowing.
  days = std::min(days, 36500LL);
  return {std::chrono::hours(24 * days), ""};
}

PruneResult PruneOldLogs(const std::string& dir, Clock::duration max_age, size_t keep,
                         Clock::time_point now) {
  PruneResult result;
  std::error_code ec;
  stdfs::directory_iterator it(dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return result;
    result.err = base::errors::Errorf("read {}: {}", dir, ec.message());
    return result;
  }
  struct Candidate {
    stdfs::path path;
    Clock::time_point mtime;
  };
  std::vector<Candidate> candidates;
  auto remember = [&result](Error err) {
    if (!result.err) result.err = std::move(err);
  };
  for (; it != stdfs::directory_iterator(); it.increment(ec)) {
    if (ec) {
      remember(base::errors::Errorf("read {}: {}", dir, ec.message()));
      break;
    }
    const stdfs::path& p = it->path();
    if (!p.filename().string().ends_with(".log")) continue;
    std::error_code sec;
    auto st = stdfs::symlink_status(p, sec);
    if (sec) {
      remember(base::errors::Errorf("stat {}: {}", p.string(), sec.message()));
      continue;
    }
    if (!stdfs::is_regular_file(st)) continue;
    auto ftime = stdfs::last_write_time(p, sec);
    if (sec) {
      remember(base::errors::Errorf("stat {}: {}", p.string(), sec.message()));
      continue;
    }
    candidates.push_back(
        {p, std::chrono::time_point_cast<Clock::duration>(std::chrono::file_clock::to_sys(ftime))});
  }
  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.mtime > b.mtime; });
  Clock::time_point cutoff = now - max_age;
  for (size_t i = 0; i < candidates.size(); ++i) {
    if (candidates[i].mtime < cutoff || (keep > 0 && i >= keep)) {
      std::error_code rec;
      if (stdfs::remove(candidates[i].path, rec)) {
        ++result.deleted;
      } else if (rec) {
        remember(base::errors::Errorf("remove {}: {}", candidates[i].path.string(), rec.message()));
      }
    }
  }
  return result;
}

Result<std::optional<Closer>> EnableAutoDefault(HookLogger& logger, const base::log::Logger& le,
                                                std::string_view storage_root,
                                                std::string_view retention_var,
                                                Clock::time_point now) {
  std::optional<LogFileSpec> spec = BuildAutoDefaultSpec(storage_root, now);
  if (!spec) return std::optional<Closer>();
  Retention retention{std::chrono::hours(24 * 7), ""};
  if (!retention_var.empty()) {
    const char* v = std::getenv(std::string(retention_var).c_str());
    retention = ResolveRetention(retention_var, v != nullptr ? v : "");
  }
  if (!retention.warning.empty()) le.Warn(retention.warning);
  std::string dir = stdfs::path(spec->path).parent_path().string();
  PruneResult pruned = PruneOldLogs(dir, retention.duration, kAutoLogFilesKept, now);
  if (pruned.err) le.WithError(pruned.err).Warn("failed to prune old logs");
  auto closer = AttachLogFiles(logger, {*spec});
  if (!closer) return Fail(closer.error());
  EnsureLoggerLevel(logger, {*spec});
  return std::optional<Closer>(std::move(*closer));
}

LogLevel ResolveLogLevel(const std::vector<std::string>& var_names, LogLevel def) {
  for (const std::string& name : var_names) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) continue;
    std::string_view t = TrimLogSpace(v);
    if (t.empty()) continue;
    if (auto level = ParseLogLevel(t)) return *level;
  }
  return def;
}

}  // namespace kiln::util::logfile
