#include "base/task/task.h"
#include "kiln/util/logfile/logfile.h"

namespace kiln::util::logfile {

namespace {

// What a queued entry holds in memory, near enough to bound the queue.
size_t QueuedEntryBytes(const LogEntry& e) {
  size_t n = sizeof(LogEntry) + e.message.size();
  for (const auto& f : e.fields) n += sizeof(f) + f.key.size() + f.value.size();
  if (e.caller) n += e.caller->file.size() + e.caller->function.size();
  return n;
}

}  // namespace

std::shared_ptr<FileHook> FileHook::New(std::shared_ptr<LogWriter> w, LogLevel level,
                                        std::string_view format, size_t max_queued,
                                        size_t max_queued_bytes) {
  std::unique_ptr<Formatter> f;
  if (format == "json") {
    f = std::make_unique<JsonFormatter>();
  } else {
    auto text = std::make_unique<TextFormatter>();
    text->disable_colors = true;
    text->full_timestamp = true;
    f = std::move(text);
  }
  std::shared_ptr<FileHook> hook(
      new FileHook(std::move(w), level, std::move(f), max_queued == 0 ? 1 : max_queued,
                   max_queued_bytes));
  base::task::Start([hook] { hook->RunWriter(); });
  return hook;
}

FileHook::FileHook(std::shared_ptr<LogWriter> w, LogLevel level, std::unique_ptr<Formatter> f,
                   size_t max_queued, size_t max_queued_bytes)
    : w_(std::move(w)),
      formatter_(std::move(f)),
      level_(level),
      max_queued_(max_queued),
      max_queued_bytes_(max_queued_bytes) {}

FileHook::~FileHook() = default;

Error FileHook::Fire(const LogEntry& e) {
  LogEntry copy = e;
  std::lock_guard lock(mu_);
  if (closed_) return nullptr;
  queued_bytes_ += QueuedEntryBytes(copy);
  queue_.push_back(std::move(copy));
  while (queue_.size() > max_queued_ ||
         (queue_.size() > 1 && queued_bytes_ > max_queued_bytes_)) {
    queued_bytes_ -= QueuedEntryBytes(queue_.front());
    queue_.pop_front();
    ++dropped_;
  }
  cv_.notify_all();
  return nullptr;
}

void FileHook::WriteBatch(std::deque<LogEntry>& batch, size_t dropped) {
  if (dropped > 0) {
    LogEntry note{Clock::now(),
                  LogLevel::kWarn,
                  fmt::format("log queue overflowed: dropped {} oldest entries", dropped),
                  {{"dropped", std::to_string(dropped)}}};
    if (auto line = formatter_->Format(note)) (void)w_->Write(*line);
  }
  for (const LogEntry& e : batch) {
    auto line = formatter_->Format(e);
    if (!line) continue;
    (void)w_->Write(*line);
  }
  batch.clear();
}

void FileHook::RunWriter() {
  std::deque<LogEntry> batch;
  std::unique_lock lock(mu_);
  while (true) {
    cv_.wait(lock, [this] { return !queue_.empty() || dropped_ > 0 || closed_; });
    bool last = closed_;
    batch.swap(queue_);
    queued_bytes_ = 0;
    size_t dropped = std::exchange(dropped_, 0);
    lock.unlock();
    WriteBatch(batch, dropped);
    lock.lock();
    if (last && queue_.empty() && dropped_ == 0) break;
  }
  drained_ = true;
  cv_.notify_all();
}

Error FileHook::Close() {
  std::call_once(close_once_, [this] {
    std::unique_lock lock(mu_);
    closed_ = true;
    cv_.notify_all();
    cv_.wait(lock, [this] { return drained_; });
    lock.unlock();
    if (w_->Closable()) close_err_ = w_->Close();
  });
  return close_err_;
}

}  // namespace kiln::util::logfile
