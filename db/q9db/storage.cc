#include "db/q9db/storage.h"

#include <array>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <vector>

#include "platform/event/event.h"
#include "platform/file/file.h"
#include "platform/file/mapping.h"

namespace db::q9db {

namespace {

class StopWatcher final : public Watcher {
 public:
  void Close() override {}
  void Notify() override {}
  void Stop() override {
    std::lock_guard l(mu_);
    stopped_ = true;
    cv_.notify_all();
  }
  bool Wait() override {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return stopped_; });
    return false;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The change-signal watcher of one reader slot: a named event per (file identity, slot).
class FileWatcher final : public Watcher {
 public:
  FileWatcher(Storage* s, std::string prefix, int slot, std::unique_ptr<platform::event::Event> ev)
      : s_(s), prefix_(std::move(prefix)), slot_(slot), event_(std::move(ev)) {}

  void Close() override { event_.reset(); }
  void Stop() override {
    if (event_) event_->Stop();
  }
  bool Wait() override { return event_ && event_->Wait(); }
  void Notify() override {
    std::array<uint8_t, kPageSize> page;
    if (s_->ReadFull(page, kPageSize)) return;
    for (int i = 0; i < kSlots; i++) {
      if (i == slot_) continue;
      // A pin is rewritten in place while its owner runs, and this read may catch it half
      // written; only a cleared (all-zero) slot is skipped, so that no live reader misses the
      // signal. A signal to a slot whose owner is gone finds no event and is dropped.
      Bytes slot = Bytes(page).subspan(32 * i, 32);
      if (std::all_of(slot.begin(), slot.end(), [](uint8_t b) { return b == 0; })) continue;
      signaller_.Signal(prefix_ + std::to_string(i));
    }
  }

 private:
  Storage* s_;
  std::string prefix_;
  int slot_;
  std::unique_ptr<platform::event::Event> event_;
  platform::event::Signaller signaller_;
};

class FileStorage final : public Storage {
 public:
  FileStorage(platform::file::File f, std::string path, FileID id)
      : f_(std::move(f)), path_(std::move(path)), id_(id) {
    std::lock_guard l(size_mu_);
    if (auto size = f_.Size()) Known(*size);
  }

  IoResult ReadAt(std::span<uint8_t> buf, uint64_t off) override { return f_.ReadAt(buf, off); }
  IoResult WriteAt(Bytes data, uint64_t off) override {
    IoResult r = f_.WriteAt(data, off);
    if (r.n > 0 && off + r.n > safe_.load(std::memory_order_acquire)) {
      std::lock_guard l(size_mu_);
      if (auto size = f_.Size()) Known(*size);
    }
    return r;
  }
  Error Close() override {
    {
      // Views already handed out stay readable (the mappings live as long as this object);
      // no new ones are made.
      std::lock_guard l(size_mu_);
      closed_ = true;
      safe_.store(0, std::memory_order_release);
    }
    return f_.Close();
  }
  Result<bool> FlushBarrier() override {
    if (Error e = f_.Sync()) return base::errors::Fail(e);
    return true;
  }
  Error FlushDurable() override { return f_.Sync(); }
  Error FlushOrdered() override { return nullptr; }
  Result<bool> Lock(uint64_t off, bool wait) override { return f_.Lock(off, wait); }
  Error Punch(uint64_t off, uint64_t len) override { return f_.Punch(off, len); }
  Result<uint64_t> Size() override {
    std::lock_guard l(size_mu_);
    auto size = f_.Size();
    if (size) Known(*size);
    return size;
  }
  Error Truncate(uint64_t size) override {
    std::lock_guard l(size_mu_);
    // Readers stop using the mapping beyond the new end before the pages there go away.
    if (size < safe_.load(std::memory_order_relaxed)) safe_.store(size, std::memory_order_release);
    Error e = f_.Truncate(size);
    if (auto now = f_.Size()) Known(*now);
    return e;
  }
  Error Unlock(uint64_t off) override { return f_.Unlock(off); }
  Result<std::unique_ptr<Watcher>> Watch(int slot) override {
    std::string prefix = EventPrefix(id_);
    auto ev = platform::event::Event::Create(prefix + std::to_string(slot));
    if (!ev) return base::errors::Fail(ev.error());
    return std::unique_ptr<Watcher>(new FileWatcher(this, prefix, slot, std::move(*ev)));
  }
  FileID Id() const override { return id_; }
  const uint8_t* View(uint64_t off, uint64_t len) override {
    uint64_t safe = safe_.load(std::memory_order_acquire);
    if (len > safe || off > safe - len) return nullptr;
    const platform::file::Mapping* m = map_.load(std::memory_order_acquire);
    if (!m || safe > m->size()) return nullptr;
    return m->data() + off;
  }

 private:
  // Addresses reserved at least, and the step by which a larger mapping grows.
  static constexpr uint64_t kMapMin = uint64_t{16} << 30;
  static constexpr uint64_t kMapStep = uint64_t{1} << 30;

  // The file holds at least size bytes at this moment (size_mu_ held): views may reach that far.
  // A file that outgrows the mapping gets a larger one; the older ones stay mapped for the views
  // they handed out.
  void Known(uint64_t size) {
    if (closed_) return;
    const platform::file::Mapping* m = map_.load(std::memory_order_relaxed);
    if (!m || size > m->size()) {
      if (map_failed_) return;
      uint64_t len = std::max(kMapMin, (2 * size + kMapStep - 1) / kMapStep * kMapStep);
      auto fresh = platform::file::Mapping::Map(f_, len);
      if (!fresh) {
        // Reads go through ReadAt from now on.
        map_failed_ = true;
        safe_.store(0, std::memory_order_release);
        return;
      }
      maps_.push_back(std::make_unique<platform::file::Mapping>(std::move(*fresh)));
      map_.store(maps_.back().get(), std::memory_order_release);
    }
    safe_.store(size, std::memory_order_release);
  }

  platform::file::File f_;
  std::string path_;
  FileID id_;
  std::mutex size_mu_;  // orders the changes of safe_ with the truncations of this process
  bool closed_ = false, map_failed_ = false;
  std::vector<std::unique_ptr<platform::file::Mapping>> maps_;
  std::atomic<const platform::file::Mapping*> map_{nullptr};
  // Bytes at the file's start known to exist; views stay below it.
  std::atomic<uint64_t> safe_{0};
};

}  // namespace

std::unique_ptr<Watcher> NewStopWatcher() { return std::make_unique<StopWatcher>(); }

std::string EventPrefix(const FileID& id) {
  return fmt::format("q9db-{:x}-{:x}-", id.volume, id.index);
}

Result<bool> Storage::Held(uint64_t off) {
  auto taken = Lock(off, false);
  if (!taken) return taken;
  if (!*taken) return true;
  if (Error e = Unlock(off)) return base::errors::Fail(e);
  return false;
}

IoResult Storage::Read(std::span<uint8_t> buf, uint64_t off) {
  if (const uint8_t* b = View(off, buf.size())) {
    std::memcpy(buf.data(), b, buf.size());
    return {buf.size(), nullptr};
  }
  return ReadAt(buf, off);
}

Error Storage::ReadFull(std::span<uint8_t> buf, uint64_t off) { return Read(buf, off).err; }

Error Storage::WriteFull(Bytes data, uint64_t off) { return WriteAt(data, off).err; }

Result<std::unique_ptr<Storage>> OpenFileStorage(platform::file::File f, std::string path,
                                                 FileID id) {
  return std::unique_ptr<Storage>(new FileStorage(std::move(f), std::move(path), id));
}

}  // namespace db::q9db
