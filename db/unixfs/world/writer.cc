#include "db/unixfs/world/writer.h"

#include "db/unixfs/errors/errors.h"

namespace db::unixfs::world {

namespace ue = ::db::unixfs::errors;

FSWriter::FSWriter(std::shared_ptr<WorldState> ws, std::string object_key, FSType t, PeerID sender)
    : ws_(std::move(ws)), key_(std::move(object_key)), type_(t), sender_(std::move(sender)) {}

void FSWriter::SetConfirmFunc(ConfirmFunc fn) {
  confirm_.store(fn ? std::make_shared<const ConfirmFunc>(std::move(fn)) : nullptr);
}

Error FSWriter::ApplyConfirm(const Context& ctx, const Step& step) {
  auto got = ws_->GetObject(ctx, key_);
  if (!got) return got.error();
  if (!*got) return ue::ErrNotExist();
  ::db::world::ObjectStatePtr os = *got;
  Error err = [&]() -> Error {
    ApplyOutcome out = step(*os);
    if (out.err) return out.err;
    std::shared_ptr<const ConfirmFunc> confirm = confirm_.load();
    return confirm ? (*confirm)(ctx, out.seqno) : nullptr;
  }();
  if (auto* r = dynamic_cast<::db::world::ReleasableObjectState*>(os.get())) r->Release();
  return err;
}

Error FSWriter::Copy(const Context& ctx, const Path& src, const Path& dst, Time ts) {
  return ApplyConfirm(
      ctx, [&](ObjectState&) { return FsCopy(ctx, *ws_, sender_, key_, type_, src, dst, ts); });
}

Error FSWriter::Mknod(const Context& ctx, const std::vector<Path>& paths, const FSCursorNodeType& t,
                      FileMode perms, Time ts) {
  if (paths.empty()) return nullptr;
  return ApplyConfirm(
      ctx, [&](ObjectState& os) { return FsMknod(ctx, os, sender_, type_, paths, t, perms, ts); });
}

Error FSWriter::MknodWithContent(const Context& ctx, const Path& path, const FSCursorNodeType& t,
                                 int64_t data_len, const ::db::unixfs::ReadFn& rdr, FileMode perms,
                                 Time ts) {
  return ApplyConfirm(ctx, [&](ObjectState& os) {
    return FsMknodWithContent(ctx, *ws_, os, sender_, type_, path, t, data_len, rdr, perms, ts);
  });
}

Error FSWriter::Remove(const Context& ctx, const std::vector<Path>& paths, Time ts) {
  return ApplyConfirm(
      ctx, [&](ObjectState& os) { return FsRemove(ctx, os, sender_, type_, paths, ts); });
}

Error FSWriter::Rename(const Context& ctx, const Path& src, const Path& dst, Time ts) {
  return ApplyConfirm(
      ctx, [&](ObjectState&) { return FsRename(ctx, *ws_, sender_, key_, type_, src, dst, ts); });
}

Error FSWriter::SetModTimestamp(const Context& ctx, const std::vector<Path>& paths, Time mtime) {
  return ApplyConfirm(ctx, [&](ObjectState& os) {
    return FsSetModTimestamp(ctx, os, sender_, type_, paths, mtime);
  });
}

Error FSWriter::SetPermissions(const Context& ctx, const std::vector<Path>& paths, FileMode perms,
                               Time ts) {
  return ApplyConfirm(ctx, [&](ObjectState& os) {
    return FsSetPermissions(ctx, os, sender_, type_, paths, perms & kModePerm, ts);
  });
}

Error FSWriter::Symlink(const Context& ctx, const Path& path, const Path& target,
                        bool target_absolute, Time ts) {
  if (path.empty() || target.empty()) return ue::ErrEmptyPath();
  return ApplyConfirm(ctx, [&](ObjectState& os) {
    return FsSymlink(ctx, os, sender_, type_, path, target, target_absolute, ts);
  });
}

Error FSWriter::Truncate(const Context& ctx, const Path& path, int64_t size, Time ts) {
  return ApplyConfirm(
      ctx, [&](ObjectState& os) { return FsTruncate(ctx, os, sender_, type_, path, size, ts); });
}

Error FSWriter::WriteAt(const Context& ctx, const Path& path, int64_t offset,
                        std::span<const uint8_t> data, Time ts) {
  std::string_view bytes(reinterpret_cast<const char*>(data.data()), data.size());
  return ApplyConfirm(ctx, [&](ObjectState& os) {
    return FsWriteAt(ctx, *ws_, os, sender_, type_, path, offset, bytes, ts);
  });
}

}  // namespace db::unixfs::world
