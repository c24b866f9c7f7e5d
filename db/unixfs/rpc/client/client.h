// The calling side of the file-system cursor service: a file-system handle whose tree lives in
// another process. Cursors and operations objects stand for the serving side's handles; every
// operation is one call.
//
//   auto h = BuildFSHandle(ctx, wire::NewVRPCFSCursorServiceClient(cc));  // no call yet
//   auto [f, pts, err] = (*h)->LookupPathPts(ctx, {"a"});  // opens a connection on first use
//
// Three layers: the root wrapper (FSCursor), whose proxy is a new connection each time it is
// asked; one connection (FSCursorClient), which is the cursor of the serving side's root and
// holds one change stream; and the cursors and operations of that connection's handles. When a
// connection ends, all of its cursors and operations report released, and the handle's next use
// goes back to the root wrapper for a new connection.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <unordered_map>

#include "db/unixfs/handle.h"
#include "db/unixfs/rpc/rpc.h"

namespace db::unixfs::rpc::client {

using ServiceClient = wire::VRPCFSCursorServiceClient;
using ServiceClientPtr = std::shared_ptr<ServiceClient>;

const Error& ErrShortBuffer();  // "short buffer"
// Handshake failures.
const Error& ErrNonInitFirst();     // "unexpected non-init msg as first response to FSCursorClient"
const Error& ErrEmptyClientID();    // "unexpected empty client handle id in fs cursor client init"
const Error& ErrEmptyRootCursor();  // "unexpected empty root cursor handle id in fs cursor client init"

class FSCursorClient;
class remoteFSCursor;
class remoteFSCursorOps;

// The root wrapper that a handle is opened on.
class FSCursor final : public unixfs::FSCursor {
 public:
  FSCursor(Context ctx, ServiceClientPtr client) : ctx_(std::move(ctx)), client_(std::move(client)) {}
  void AddChangeCb(FSCursorChangeCb) override {}
  bool CheckReleased() override { return released_.load(); }
  Result<FSCursorOpsPtr> GetCursorOps(const Context&) override { return FSCursorOpsPtr(); }
  // A new connection, under the context given at construction; waiting for it ends with ctx.
  Result<FSCursorPtr> GetProxyCursor(const Context& ctx) override;
  void Release() override { released_.store(true); }

 private:
  std::atomic<bool> released_{false};
  const Context ctx_;
  const ServiceClientPtr client_;
};

// A handle over the service; makes no call.
Result<FSHandlePtr> BuildFSHandle(const Context& ctx, ServiceClientPtr client);
// One connection under ctx: opens the change stream and reads its init message. When call_ctx
// is given, the wait for that message also ends with it (the connection is then dropped).
Result<std::shared_ptr<FSCursorClient>> BuildFSCursorClient(const Context& ctx,
                                                            ServiceClientPtr client,
                                                            const Context* call_ctx = nullptr);

// One server cursor handle.
class remoteFSCursor final : public unixfs::FSCursor,
                             public std::enable_shared_from_this<remoteFSCursor> {
 public:
  remoteFSCursor(std::weak_ptr<FSCursorClient> c, uint64_t handle)
      : c_(std::move(c)), handle_(handle) {}
  void AddChangeCb(FSCursorChangeCb cb) override;
  bool CheckReleased() override { return released_.load(); }
  Result<FSCursorOpsPtr> GetCursorOps(const Context& ctx) override;
  Result<FSCursorPtr> GetProxyCursor(const Context& ctx) override;
  // The first call tells the serving side.
  void Release() override;

  uint64_t GetCursorHandleID() const { return handle_; }
  std::shared_ptr<FSCursorClient> Owner() const { return c_.lock(); }

 private:
  friend class FSCursorClient;
  std::atomic<bool> released_{false};
  const std::weak_ptr<FSCursorClient> c_;
  const uint64_t handle_;
  FSCursorChangeCbSlice cbs_;  // under the owner's lock
};

// One server operations handle.
class remoteFSCursorOps final : public FSCursorOps {
 public:
  remoteFSCursorOps(std::shared_ptr<remoteFSCursor> c, uint64_t handle, std::string name,
                    block::NodeType node_type)
      : c_(std::move(c)), handle_(handle), name_(std::move(name)), node_type_(node_type) {}

  bool GetIsDirectory() const override { return node_type_ == block::NodeType_DIRECTORY; }
  bool GetIsFile() const override { return node_type_ == block::NodeType_FILE; }
  bool GetIsSymlink() const override { return node_type_ == block::NodeType_SYMLINK; }
  bool CheckReleased() override { return released_.load() || c_->CheckReleased(); }
  std::string GetName() override { return name_; }
  block::NodeType GetNodeType() const { return node_type_; }
  uint64_t GetOpsHandleID() const { return handle_; }

  Result<bool> CopyFrom(const Context& ctx, const std::string& name, const FSCursorOpsPtr& src,
                        Time ts) override;
  Result<bool> CopyTo(const Context& ctx, const FSCursorOpsPtr& target_dir,
                      const std::string& target_name, Time ts) override;
  Result<Time> GetModTimestamp(const Context& ctx) override;
  Result<int64_t> GetOptimalWriteSize(const Context& ctx) override;
  Result<FileMode> GetPermissions(const Context& ctx) override;
  Result<uint64_t> GetSize(const Context& ctx) override;
  Result<FSCursorPtr> Lookup(const Context& ctx, const std::string& name) override;
  Error Mknod(const Context& ctx, bool check_exist, const std::vector<std::string>& names,
              const FSCursorNodeType& node_type, FileMode perms, Time ts) override;
  Error MknodWithContent(const Context& ctx, const std::string& name,
                         const FSCursorNodeType& node_type, int64_t data_len, const ReadFn& rdr,
                         FileMode perms, Time ts) override;
  Result<bool> MoveFrom(const Context& ctx, const std::string& name, const FSCursorOpsPtr& src,
                        Time ts) override;
  Result<bool> MoveTo(const Context& ctx, const FSCursorOpsPtr& target_dir,
                      const std::string& target_name, Time ts) override;
  std::pair<int64_t, Error> ReadAt(const Context& ctx, int64_t offset,
                                   std::span<uint8_t> buf) override;
  Error ReaddirAll(const Context& ctx, uint64_t skip, const ReaddirCb& cb) override;
  Result<LinkTarget> Readlink(const Context& ctx, const std::string& name) override;
  Error Remove(const Context& ctx, const std::vector<std::string>& names, Time ts) override;
  Error SetModTimestamp(const Context& ctx, Time mtime) override;
  Error SetPermissions(const Context& ctx, FileMode mode, Time ts) override;
  Error Symlink(const Context& ctx, bool check_exist, const std::string& name, const Path& target,
                bool target_absolute, Time ts) override;
  Error Truncate(const Context& ctx, uint64_t size, Time ts) override;
  Error WriteAt(const Context& ctx, int64_t offset, std::span<const uint8_t> data,
                Time ts) override;

 private:
  friend class FSCursorClient;
  friend class remoteFSCursor;
  // Marks these operations released when err is exactly the released error.
  void handleErr(const Error& err, bool take_lock);
  template <class Req, class Call>
  auto unary(const Context& ctx, Req& req, Call&& call)
      -> decltype(call(std::declval<ServiceClient&>(), ctx, req));
  // Copy and move: the same connection's operations, or done false without a call.
  template <class Req, class Call>
  Result<bool> twoSided(const Context& ctx, const FSCursorOpsPtr& other, Req& req,
                        uint64_t& other_field, Call&& call);

  std::atomic<bool> released_{false};
  const std::shared_ptr<remoteFSCursor> c_;
  const uint64_t handle_;
  const std::string name_;
  const block::NodeType node_type_;
  // 0 not asked yet; -1 the serving side answered 0.
  std::atomic<int64_t> optimal_write_size_{0};
};

// One connection: the cursor of the serving side's root handle.
class FSCursorClient final : public unixfs::FSCursor,
                             public std::enable_shared_from_this<FSCursorClient> {
 public:
  FSCursorClient(Context ctx, base::context::CancelFunc cancel, ServiceClientPtr client,
                 uint64_t client_handle_id)
      : ctx_(std::move(ctx)), cancel_(std::move(cancel)), client_(std::move(client)),
        client_handle_id_(client_handle_id) {}

  void AddChangeCb(FSCursorChangeCb cb) override { root_->AddChangeCb(std::move(cb)); }
  bool CheckReleased() override { return root_->CheckReleased(); }
  Result<FSCursorOpsPtr> GetCursorOps(const Context& ctx) override {
    return root_->GetCursorOps(ctx);
  }
  Result<FSCursorPtr> GetProxyCursor(const Context& ctx) override {
    return root_->GetProxyCursor(ctx);
  }
  // Ends the connection; the serving side drops the client's holds.
  void Release() override;

  uint64_t GetClientHandleID() const { return client_handle_id_; }
  const ServiceClientPtr& GetServiceClient() const { return client_; }
  const Context& GetContext() const { return ctx_; }

 private:
  friend class remoteFSCursor;
  friend class remoteFSCursorOps;
  friend Result<std::shared_ptr<FSCursorClient>> BuildFSCursorClient(const Context&,
                                                                     ServiceClientPtr,
                                                                     const Context*);
  using Stream = wire::VRPCFSCursorService_FSCursorClientClient;
  void execute(std::shared_ptr<Stream> strm);
  void handleCursorChange(const wire::FSCursorChange& ch);
  // The live cursor of handle, or a new one entered in the table.
  std::shared_ptr<remoteFSCursor> cursorLocked(uint64_t handle);

  const Context ctx_;
  base::context::CancelFunc cancel_;
  const ServiceClientPtr client_;
  const uint64_t client_handle_id_;
  std::shared_ptr<remoteFSCursor> root_;
  std::mutex mtx_;
  std::unordered_map<uint64_t, std::shared_ptr<remoteFSCursor>> cursors_;
  std::unordered_map<uint64_t, std::shared_ptr<remoteFSCursorOps>> ops_;
  std::unordered_map<uint64_t, uint64_t> cursor_ops_;
};

}  // namespace db::unixfs::rpc::client
