#include "db/unixfs/handle_cursor.h"

#include <condition_variable>
#include <mutex>

#include "base/task/task.h"

namespace db::unixfs {

namespace be = base::errors;
namespace ue = unixfs::errors;

bool FSHandleCursor::CheckReleased() {
  if (handle_->CheckReleased()) released_.store(true);
  return released_.load();
}

Result<FSCursorOpsPtr> FSHandleCursor::GetCursorOps(const Context& ctx) {
  if (handle_->CheckReleased()) released_.store(true);
  if (released_.load()) return be::Fail(ue::ErrReleased());
  auto got = handle_->GetOps(ctx);
  if (!got) return be::Fail(got.error());
  return got->ops;
}

void FSHandleCursor::Release() {
  if (released_.exchange(true)) return;
  if (!release_handle_) return;
  handle_->Release();
  if (rel_func_) rel_func_();
}

std::shared_ptr<FSHandleCursor> NewFSHandleCursor(FSHandlePtr handle, bool release_handle,
                                                  std::function<void()> rel_func) {
  return std::make_shared<FSHandleCursor>(std::move(handle), release_handle, std::move(rel_func));
}

std::shared_ptr<FSCursorGetter> NewFSCursorGetterWithHandle(FSHandlePtr handle) {
  return NewFSCursorGetter([handle](const Context&) -> Result<FSCursorPtr> {
    if (handle->CheckReleased()) {
      return be::Fail(be::Wrap(ue::ErrReleased(), "fs cursor getter handle"));
    }
    return FSCursorPtr(NewFSHandleCursor(handle, false, nullptr));
  });
}

namespace {

// A listed entry kept past the listing.
class ListedDirent final : public FSCursorDirent {
 public:
  explicit ListedDirent(const FSCursorDirent& d)
      : name_(d.GetName()), dir_(d.GetIsDirectory()), file_(d.GetIsFile()), link_(d.GetIsSymlink()) {}
  bool GetIsDirectory() const override { return dir_; }
  bool GetIsFile() const override { return file_; }
  bool GetIsSymlink() const override { return link_; }
  std::string GetName() const override { return name_; }

 private:
  std::string name_;
  bool dir_, file_, link_;
};

constexpr int kInfoTasks = 8;

}  // namespace

Result<std::vector<FSDirEntry>> ReaddirAllToDirEntries(const Context& ctx, uint64_t skip,
                                                       uint64_t limit, const FSHandlePtr& handle) {
  std::vector<FSCursorDirentPtr> ents;
  Error err = handle->ReaddirAll(ctx, skip, [&](const FSCursorDirent& d) -> Error {
    ents.push_back(std::make_shared<ListedDirent>(d));
    if (limit != 0 && ents.size() >= limit) return ue::ErrEOF();
    return nullptr;
  });
  if (err && err != ue::ErrEOF()) return be::Fail(err);

  std::vector<FileInfoPtr> infos(ents.size());
  auto [wctx, cancel] = base::context::WithCancel(ctx);
  std::mutex mu;
  std::condition_variable cv;
  size_t next = 0;
  int running = 0;
  Error first;
  auto worker = [&] {
    for (;;) {
      size_t i;
      {
        std::lock_guard l(mu);
        if (next >= ents.size() || first) break;
        i = next++;
      }
      const std::string name = ents[i]->GetName();
      Error task_err;
      auto child = handle->Lookup(wctx, name);
      if (!child) {
        if (child.error() != ue::ErrNotExist()) {
          task_err = be::Wrapf(child.error(), "lookup child \"{}\"", name);
        }
      } else {
        auto info = (*child)->GetFileInfo(wctx);
        if (!info) {
          task_err = be::Wrapf(info.error(), "lookup child \"{}\": file info", name);
        } else {
          infos[i] = std::move(*info);
        }
        (*child)->Release();
      }
      if (task_err) {
        std::lock_guard l(mu);
        if (!first) first = task_err;
        cancel();
        break;
      }
    }
    std::lock_guard l(mu);
    if (--running == 0) cv.notify_all();
  };
  int tasks = static_cast<int>(std::min<size_t>(ents.size(), kInfoTasks));
  running = tasks;
  for (int t = 0; t < tasks; t++) base::task::Start(worker);
  {
    std::unique_lock l(mu);
    cv.wait(l, [&] { return running == 0; });
  }
  cancel();
  if (first) return be::Fail(first);
  std::vector<FSDirEntry> out;
  for (size_t i = 0; i < ents.size(); i++) {
    if (infos[i]) out.emplace_back(ents[i], infos[i]);
  }
  return out;
}

}  // namespace db::unixfs
