// A block file system over a memory store behind a handle tree, for tests: the backing writes are
// counted, can be refused, and the idle flush runs only when a test fires it.
#pragma once

#include <gtest/gtest.h>

#include <mutex>

#include "db/unixfs/block/fs/fs.h"
#include "db/unixfs/block/tree_testing.h"
#include "db/unixfs/handle.h"

namespace db::unixfs::testing {

// Passes every change to the committing writer; records writes, and answers err instead when set.
struct CountingWriter final : FSWriter {
  std::shared_ptr<block::fs::Writer> inner = std::make_shared<block::fs::Writer>();
  std::mutex mu;
  std::vector<std::pair<int64_t, size_t>> writes;
  std::vector<Time> write_times;
  Error err;

  Error refused() {
    std::lock_guard l(mu);
    return err;
  }
  Error Copy(const Context& c, const Path& s, const Path& d, Time t) override {
    return inner->Copy(c, s, d, t);
  }
  void FilesystemError(const Error&) override {}
  Error Mknod(const Context& c, const std::vector<Path>& p, const FSCursorNodeType& n, FileMode m,
              Time t) override {
    return inner->Mknod(c, p, n, m, t);
  }
  Error MknodWithContent(const Context& c, const Path& p, const FSCursorNodeType& n, int64_t l,
                         const ReadFn& r, FileMode m, Time t) override {
    return inner->MknodWithContent(c, p, n, l, r, m, t);
  }
  Error Remove(const Context& c, const std::vector<Path>& p, Time t) override {
    return inner->Remove(c, p, t);
  }
  Error Rename(const Context& c, const Path& s, const Path& d, Time t) override {
    return inner->Rename(c, s, d, t);
  }
  Error SetModTimestamp(const Context& c, const std::vector<Path>& p, Time t) override {
    return inner->SetModTimestamp(c, p, t);
  }
  Error SetPermissions(const Context& c, const std::vector<Path>& p, FileMode m, Time t) override {
    return inner->SetPermissions(c, p, m, t);
  }
  Error Symlink(const Context& c, const Path& p, const Path& tg, bool a, Time t) override {
    return inner->Symlink(c, p, tg, a, t);
  }
  Error Truncate(const Context& c, const Path& p, int64_t s, Time t) override {
    return inner->Truncate(c, p, s, t);
  }
  Error WriteAt(const Context& c, const Path& p, int64_t off, std::span<const uint8_t> d,
                Time t) override {
    {
      std::lock_guard l(mu);
      if (err) return err;
      writes.emplace_back(off, d.size());
      write_times.push_back(t);
    }
    return inner->WriteAt(c, p, off, d, t);
  }
};

// Idle timers that fire only when the test says so.
struct ManualTimers {
  struct Timer final : IdleTimer {
    ManualTimers* owner;
    std::function<void()> fire;
    bool armed = false;
    ~Timer() override {
      std::lock_guard l(owner->mu);
      std::erase(owner->timers, this);
    }
    void Reset() override {
      std::lock_guard l(owner->mu);
      armed = true;
    }
    void Stop() override {
      std::lock_guard l(owner->mu);
      armed = false;
    }
  };
  std::mutex mu;
  std::vector<Timer*> timers;

  IdleTimerFactory Factory() {
    return [this](std::function<void()> fire) -> std::unique_ptr<IdleTimer> {
      auto t = std::make_unique<Timer>();
      t->owner = this;
      t->fire = std::move(fire);
      std::lock_guard l(mu);
      timers.push_back(t.get());
      return t;
    };
  }
  // Runs every armed timer's flush in this task; the number fired.
  int FireArmed() {
    std::vector<std::function<void()>> due;
    {
      std::lock_guard l(mu);
      for (Timer* t : timers) {
        if (t->armed) {
          t->armed = false;
          due.push_back(t->fire);
        }
      }
    }
    for (auto& f : due) f();
    return static_cast<int>(due.size());
  }
};

struct HandleFixture {
  block::testing::TreeFixture tree;
  Context ctx;
  std::shared_ptr<CountingWriter> writer = std::make_shared<CountingWriter>();
  block::fs::FSPtr fs;
  ManualTimers timers;
  FSHandlePtr root;

  HandleFixture() {
    db::bucket::lookup::Cursor bls;
    bls.SetTransactionStore(tree.store);
    bls.SetRootRef(tree.ref.get());
    fs = block::fs::NewFS(ctx, block::NodeType_DIRECTORY, std::move(bls), writer);
    writer->inner->SetFS(fs);
    root = NewFSHandle(fs, timers.Factory());
  }
  ~HandleFixture() {
    if (root) root->Release();
  }
  FSHandlePtr Open(std::string_view path) {
    auto got = root->LookupPath(ctx, path);
    EXPECT_FALSE(got.err) << path << ": " << got.err.Message();
    return got.handle;
  }
  std::string Read(const FSHandlePtr& h) {
    std::string out;
    std::vector<uint8_t> buf(64 * 1024);
    for (int64_t off = 0;;) {
      auto [n, err] = h->ReadAt(ctx, off, buf);
      out.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
      off += n;
      if (err) {
        EXPECT_EQ(err, unixfs::errors::ErrEOF()) << err.Message();
        break;
      }
    }
    return out;
  }
  std::vector<std::string> List(const FSHandlePtr& h) {
    std::vector<std::string> out;
    Error err = h->ReaddirAll(ctx, 0, [&](const FSCursorDirent& d) {
      out.push_back(d.GetName() + (d.GetIsDirectory() ? "/" : ""));
      return Error();
    });
    EXPECT_FALSE(err) << err.Message();
    return out;
  }
};

inline std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline Time At(int64_t seconds) {
  return std::chrono::sys_time<std::chrono::nanoseconds>(std::chrono::seconds(seconds));
}

}  // namespace db::unixfs::testing
