// The world writer: every change made through a block file system over a world object becomes
// one file-system world operation, applied through the world, and returns once the confirm
// function (the owning world cursor's WaitObjectRev) has seen the revision it produced.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <string>

#include "db/unixfs/world/ops.h"

namespace db::unixfs::world {

// Waits until the object has reached a revision.
using ConfirmFunc = std::function<Error(const Context& ctx, uint64_t rev)>;

class FSWriter final : public ::db::unixfs::FSWriter {
 public:
  // The sender is named in every operation and checked by nothing here: the world records it
  // as given.
  FSWriter(std::shared_ptr<WorldState> ws, std::string object_key, FSType t, PeerID sender);

  // Stores fn (none clears it); safe while changes are under way.
  void SetConfirmFunc(ConfirmFunc fn);

  Error Copy(const Context& ctx, const Path& src, const Path& dst, Time ts) override;
  void FilesystemError(const Error&) override {}
  Error Mknod(const Context& ctx, const std::vector<Path>& paths, const FSCursorNodeType& t,
              FileMode perms, Time ts) override;
  Error MknodWithContent(const Context& ctx, const Path& path, const FSCursorNodeType& t,
                         int64_t data_len, const ::db::unixfs::ReadFn& rdr, FileMode perms,
                         Time ts) override;
  Error Remove(const Context& ctx, const std::vector<Path>& paths, Time ts) override;
  Error Rename(const Context& ctx, const Path& src, const Path& dst, Time ts) override;
  Error SetModTimestamp(const Context& ctx, const std::vector<Path>& paths, Time mtime) override;
  Error SetPermissions(const Context& ctx, const std::vector<Path>& paths, FileMode perms,
                       Time ts) override;
  Error Symlink(const Context& ctx, const Path& path, const Path& target, bool target_absolute,
                Time ts) override;
  Error Truncate(const Context& ctx, const Path& path, int64_t size, Time ts) override;
  Error WriteAt(const Context& ctx, const Path& path, int64_t offset, std::span<const uint8_t> data,
                Time ts) override;

 private:
  using Step = std::function<ApplyOutcome(ObjectState& os)>;
  // Looks the object up ("file does not exist" when missing), runs the step and confirms the
  // revision it reached. The object state is held until the confirmation has ended.
  Error ApplyConfirm(const Context& ctx, const Step& step);

  const std::shared_ptr<WorldState> ws_;
  const std::string key_;
  const FSType type_;
  const PeerID sender_;
  std::atomic<std::shared_ptr<const ConfirmFunc>> confirm_;
};

}  // namespace db::unixfs::world
