#include "db/q9db/storage.h"

#include <array>

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>

#include "platform/event/event.h"
#include "platform/file/file.h"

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
      : f_(std::move(f)), path_(std::move(path)), id_(id) {}

  IoResult ReadAt(std::span<uint8_t> buf, uint64_t off) override { return f_.ReadAt(buf, off); }
  IoResult WriteAt(Bytes data, uint64_t off) override { return f_.WriteAt(data, off); }
  Error Close() override { return f_.Close(); }
  Result<bool> FlushBarrier() override {
    if (Error e = f_.Sync()) return base::errors::Fail(e);
    return true;
  }
  Error FlushDurable() override { return f_.Sync(); }
  Error FlushOrdered() override { return nullptr; }
  Result<bool> Lock(uint64_t off, bool wait) override { return f_.Lock(off, wait); }
  Error Punch(uint64_t off, uint64_t len) override { return f_.Punch(off, len); }
  Result<uint64_t> Size() override { return f_.Size(); }
  Error Truncate(uint64_t size) override { return f_.Truncate(size); }
  Error Unlock(uint64_t off) override { return f_.Unlock(off); }
  Result<std::unique_ptr<Watcher>> Watch(int slot) override {
    std::string prefix = EventPrefix(id_);
    auto ev = platform::event::Event::Create(prefix + std::to_string(slot));
    if (!ev) return base::errors::Fail(ev.error());
    return std::unique_ptr<Watcher>(new FileWatcher(this, prefix, slot, std::move(*ev)));
  }
  FileID Id() const override { return id_; }

 private:
  platform::file::File f_;
  std::string path_;
  FileID id_;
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

Error Storage::ReadFull(std::span<uint8_t> buf, uint64_t off) {
  IoResult r = ReadAt(buf, off);
  return r.err;
}

Error Storage::WriteFull(Bytes data, uint64_t off) { return WriteAt(data, off).err; }

Result<std::unique_ptr<Storage>> OpenFileStorage(platform::file::File f, std::string path,
                                                 FileID id) {
  return std::unique_ptr<Storage>(new FileStorage(std::move(f), std::move(path), id));
}

}  // namespace db::q9db
