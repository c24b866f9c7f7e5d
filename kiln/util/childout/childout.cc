#include "kiln/util/childout/childout.h"

namespace kiln::util::childout {

namespace {

std::string_view StripTrailingCR(std::string_view s) {
  while (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

}  // namespace

base::conn::IoResult LineWriter::Write(std::span<const uint8_t> data) {
  std::lock_guard lock(mu_);
  pending_.append(reinterpret_cast<const char*>(data.data()), data.size());
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    LogLine(StripTrailingCR(std::string_view(pending_).substr(start, nl - start)));
  }
  pending_.erase(0, start);
  if (pending_.size() > kMaxLineLen) {
    LogLine(pending_);
    pending_.clear();
  }
  return {data.size(), nullptr};
}

void LineWriter::LogLine(std::string_view line) {
  if (line.empty()) return;
  logfile::LogLevel level = fallback_;
  std::string_view message = line;
  size_t blank = line.find(' ');
  if (blank != std::string_view::npos && line.starts_with("level=")) {
    if (auto parsed = logfile::ParseLogLevel(line.substr(6, blank - 6))) {
      level = *parsed;
      message = line.substr(blank + 1);
    }
  }
  if (auto* hooked = dynamic_cast<logfile::HookLogger*>(le_.sink().get())) {
    hooked->LogAt(level, message, le_.Fields());
  } else {
    le_.Log(logfile::ToBaseLevel(level), message);
  }
}

base::conn::IoResult TailWriter::Write(std::span<const uint8_t> data) {
  base::conn::IoResult r = inner_->Write(data);
  std::lock_guard lock(mu_);
  size_t n = std::min(r.n, data.size());
  pending_.append(reinterpret_cast<const char*>(data.data()), n);
  size_t start = 0;
  for (size_t nl; (nl = pending_.find('\n', start)) != std::string::npos; start = nl + 1) {
    KeepLine(std::string(StripTrailingCR(std::string_view(pending_).substr(start, nl - start))));
  }
  pending_.erase(0, start);
  if (pending_.size() > LineWriter::kMaxLineLen) {
    KeepLine(std::exchange(pending_, std::string()));
  }
  return r;
}

void TailWriter::KeepLine(std::string line) {
  if (line.empty()) return;
  lines_.push_back(std::move(line));
  while (lines_.size() > max_lines_) lines_.pop_front();
}

std::vector<std::string> TailWriter::Lines() {
  std::lock_guard lock(mu_);
  if (!pending_.empty()) {
    std::string_view rest = pending_;
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n')) rest.remove_suffix(1);
    KeepLine(std::string(rest));
    pending_.clear();
  }
  return {lines_.begin(), lines_.end()};
}

}  // namespace kiln::util::childout
