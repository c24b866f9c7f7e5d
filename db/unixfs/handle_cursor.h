// Handles seen as cursors again: a cursor over a handle, a cursor getter that hands such cursors
// out while a handle lives, and a directory listing with each entry's file information.
#pragma once

#include <atomic>
#include <functional>
#include <vector>

#include "db/unixfs/handle.h"

namespace db::unixfs {

class FSHandleCursor final : public FSCursor {
 public:
  FSHandleCursor(FSHandlePtr handle, bool release_handle, std::function<void()> rel_func)
      : handle_(std::move(handle)), release_handle_(release_handle), rel_func_(std::move(rel_func)) {}
  void AddChangeCb(FSCursorChangeCb) override {}
  bool CheckReleased() override;
  Result<FSCursorOpsPtr> GetCursorOps(const Context& ctx) override;
  Result<FSCursorPtr> GetProxyCursor(const Context&) override { return FSCursorPtr(); }
  void Release() override;

 private:
  std::atomic<bool> released_{false};
  FSHandlePtr handle_;
  bool release_handle_;
  std::function<void()> rel_func_;
};

std::shared_ptr<FSHandleCursor> NewFSHandleCursor(FSHandlePtr handle, bool release_handle,
                                                  std::function<void()> rel_func);
// A getter of new cursors over handle (which they do not release) while it is not released.
std::shared_ptr<FSCursorGetter> NewFSCursorGetterWithHandle(FSHandlePtr handle);

// The entries of the directory under handle after skip (at most limit; 0 for all), each with its
// file information, in listing order; entries that vanish meanwhile are left out.
Result<std::vector<FSDirEntry>> ReaddirAllToDirEntries(const Context& ctx, uint64_t skip,
                                                       uint64_t limit, const FSHandlePtr& handle);

}  // namespace db::unixfs
