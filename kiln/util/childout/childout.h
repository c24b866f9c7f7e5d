// Writers for a child process's error output: a line writer that logs each line, and a tail
// writer that passes everything on while keeping the last lines for error reports.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/conn/conn.h"
#include "base/log/log.h"
#include "kiln/util/logfile/logfile.h"

namespace kiln::util::childout {

// Logs every complete line on the logger entry: at the level named by a leading "level=<name>"
// word (the rest of the line is the message), else at the fallback level with the whole line.
// Empty lines are skipped; bytes after the last line feed wait for the next write.
class LineWriter final : public base::conn::Writer {
 public:
  // An unfinished line longer than this is logged as it stands, so a child that never writes a
  // line feed cannot grow the buffer without bound.
  static constexpr size_t kMaxLineLen = 64 * 1024;

  LineWriter(base::log::Logger le, logfile::LogLevel fallback)
      : le_(std::move(le)), fallback_(fallback) {}
  // Always reports every byte written.
  base::conn::IoResult Write(std::span<const uint8_t> data) override;

 private:
  void LogLine(std::string_view line);

  base::log::Logger le_;
  logfile::LogLevel fallback_;
  std::mutex mu_;
  std::string pending_;
};

// Passes every write to the inner writer and keeps the last max_lines non-empty lines of what
// the inner writer accepted (an unfinished line past LineWriter::kMaxLineLen counts as a line).
class TailWriter final : public base::conn::Writer {
 public:
  TailWriter(std::shared_ptr<base::conn::Writer> inner, size_t max_lines)
      : inner_(std::move(inner)), max_lines_(max_lines) {}
  base::conn::IoResult Write(std::span<const uint8_t> data) override;
  // The kept lines, oldest first, after taking in a pending unfinished line.
  std::vector<std::string> Lines();

 private:
  void KeepLine(std::string line);

  std::shared_ptr<base::conn::Writer> inner_;
  size_t max_lines_;
  std::mutex mu_;
  std::deque<std::string> lines_;
  std::string pending_;
};

}  // namespace kiln::util::childout
