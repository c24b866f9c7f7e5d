// The serving side of the file-system cursor service: one local cursor tree, served to remote
// clients by handle numbers. Remote code never holds a local cursor or operations object; each
// request names them by handles that this service handed out, and resolves them afresh.
//
//   auto svc = NewFSCursorServiceWithHandle(handle);
//   mux->Register(wire::NewVRPCFSCursorServiceHandler(svc, "plugin-dist/" + kServiceID));
//   ...
//   svc->Release(true);   // when it stops serving
//
// Handles are valid for the caller they were handed to: a request that names a cursor or an
// operations handle is served only when a client of the same caller holds that cursor (the root
// cursor, handle 1, is everyone's). Who the caller is comes from the call's context through the
// service's caller function; without one every call counts as the same caller, so that only
// handles some open client holds are served.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/wait/wait.h"
#include "db/unixfs/handle.h"
#include "db/unixfs/rpc/rpc.h"

namespace db::unixfs::rpc::server {

// The identity of the caller of a call served under ctx (a plugin id, a connection).
using CallerKeyFn = std::function<std::string(const Context& ctx)>;

// The most bytes one read answers: what one stream-RPC packet carries, less room for the rest
// of the answer.
extern const int64_t kMaxReadSize;

const Error& ErrNegativeRead();  // "negative-size read not allowed"

class FSCursorService final : public wire::VRPCFSCursorServiceServer,
                              public std::enable_shared_from_this<FSCursorService> {
 public:
  FSCursorService(FSCursorPtr root, CallerKeyFn caller);

  Error FSCursorClient(const wire::FSCursorClientRequest& in,
                       const std::shared_ptr<wire::VRPCFSCursorService_FSCursorClientStream>& strm)
      override;
  Result<wire::GetCursorOpsResponse> GetCursorOps(const Context& ctx,
                                                  const wire::GetCursorOpsRequest& in) override;
  Result<wire::GetProxyCursorResponse> GetProxyCursor(
      const Context& ctx, const wire::GetProxyCursorRequest& in) override;
  Result<wire::OpsCopyFromResponse> OpsCopyFrom(const Context& ctx,
                                                const wire::OpsCopyFromRequest& in) override;
  Result<wire::OpsCopyToResponse> OpsCopyTo(const Context& ctx,
                                            const wire::OpsCopyToRequest& in) override;
  Result<wire::OpsGetModTimestampResponse> OpsGetModTimestamp(
      const Context& ctx, const wire::OpsGetModTimestampRequest& in) override;
  Result<wire::OpsGetOptimalWriteSizeResponse> OpsGetOptimalWriteSize(
      const Context& ctx, const wire::OpsGetOptimalWriteSizeRequest& in) override;
  Result<wire::OpsGetPermissionsResponse> OpsGetPermissions(
      const Context& ctx, const wire::OpsGetPermissionsRequest& in) override;
  Result<wire::OpsGetSizeResponse> OpsGetSize(const Context& ctx,
                                              const wire::OpsGetSizeRequest& in) override;
  Result<wire::OpsLookupResponse> OpsLookup(const Context& ctx,
                                            const wire::OpsLookupRequest& in) override;
  Result<wire::OpsMknodResponse> OpsMknod(const Context& ctx,
                                          const wire::OpsMknodRequest& in) override;
  Result<wire::OpsMoveFromResponse> OpsMoveFrom(const Context& ctx,
                                                const wire::OpsMoveFromRequest& in) override;
  Result<wire::OpsMoveToResponse> OpsMoveTo(const Context& ctx,
                                            const wire::OpsMoveToRequest& in) override;
  Result<wire::OpsReadAtResponse> OpsReadAt(const Context& ctx,
                                            const wire::OpsReadAtRequest& in) override;
  Error OpsReaddirAll(const wire::OpsReaddirAllRequest& in,
                      const std::shared_ptr<wire::VRPCFSCursorService_OpsReaddirAllStream>& strm)
      override;
  Result<wire::OpsReadlinkResponse> OpsReadlink(const Context& ctx,
                                                const wire::OpsReadlinkRequest& in) override;
  Result<wire::OpsRemoveResponse> OpsRemove(const Context& ctx,
                                            const wire::OpsRemoveRequest& in) override;
  Result<wire::OpsSetModTimestampResponse> OpsSetModTimestamp(
      const Context& ctx, const wire::OpsSetModTimestampRequest& in) override;
  Result<wire::OpsSetPermissionsResponse> OpsSetPermissions(
      const Context& ctx, const wire::OpsSetPermissionsRequest& in) override;
  Result<wire::OpsSymlinkResponse> OpsSymlink(const Context& ctx,
                                              const wire::OpsSymlinkRequest& in) override;
  Result<wire::OpsTruncateResponse> OpsTruncate(const Context& ctx,
                                                const wire::OpsTruncateRequest& in) override;
  Result<wire::OpsWriteAtResponse> OpsWriteAt(const Context& ctx,
                                              const wire::OpsWriteAtRequest& in) override;
  Result<wire::ReleaseFSCursorResponse> ReleaseFSCursor(
      const Context& ctx, const wire::ReleaseFSCursorRequest& in) override;

  // Ends every client and releases every cursor handle but the root; the root too with
  // release_root. Every open change stream ends with "cursor or inode released"; the service
  // answers later calls from the emptied tables.
  void Release(bool release_root);

 private:
  using Notice = std::shared_ptr<const wire::FSCursorChange>;
  struct Client {
    std::string caller;
    bool released = false;
    std::vector<Notice> tx_queue;
    std::vector<uint64_t> cursors;
  };
  struct LocalCursor {
    // 0 new (change callback not yet confirmed), 1 live, 2 released.
    std::atomic<int> state{0};
    uint64_t parent = 0;
    std::string name;
    std::vector<uint64_t> clients;
    FSCursorPtr cursor;
    // Absent: not asked yet; 0: being resolved; -1: no proxy; else the proxy's handle.
    std::optional<int64_t> proxy;
    // Absent: not asked yet; 0: being resolved; else the operations handle.
    std::optional<uint64_t> ops;
    std::optional<std::map<std::string, uint64_t>> children;
  };
  using LocalCursorPtr = std::shared_ptr<LocalCursor>;
  struct OpsEntry {
    FSCursorOpsPtr ops;
    uint64_t cursor = 0;
  };
  using Lock = std::unique_lock<std::mutex>;
  using OpsFn = std::function<Error(const FSCursorOpsPtr&)>;
  struct Resolved {
    FSCursorPtr cursor;
    uint64_t handle = 0;
  };

  std::string callerOf(const Context& ctx) const { return caller_ ? caller_(ctx) : std::string(); }
  // Releases the lock and waits for the next broadcast or the end of ctx; takes the lock again.
  Error waitLocked(Lock& l, const Context& ctx);
  base::wait::WaitCh getWaitChLocked();
  void broadcastLocked();

  std::shared_ptr<Client> clientLocked(uint64_t id, const std::string& caller);
  bool callerHoldsLocked(const std::string& caller, uint64_t cursor_handle);
  void addHoldLocked(uint64_t client, uint64_t cursor_handle, LocalCursor& rec);
  // A cursor handle resolved for a client that meanwhile went: its hold is dropped again.
  bool keepHoldLocked(uint64_t client, const std::string& caller, uint64_t cursor_handle);

  LocalCursorPtr lookupFSCursorLocked(uint64_t h);
  void releaseFSCursorLocked(uint64_t h, LocalCursorPtr rec, Notice notice);
  void maybeReleaseFSCursorLocked(uint64_t h, LocalCursorPtr rec);
  Error removeFSCursorRefLocked(uint64_t k, uint64_t c, bool from_client);
  Result<FSCursorOpsPtr> lookupCursorOpsLocked(uint64_t o);
  Error ingestFSCursorLocked(Lock& l, uint64_t h, const std::function<Result<FSCursorPtr>()>& resolve,
                             uint64_t parent, const std::string& name, uint64_t client);
  FSCursorChangeCb changeCallback(const LocalCursorPtr& rec, uint64_t h);
  void enqueueLocked(const LocalCursor& rec, const Notice& notice);
  static void releaseRecord(LocalCursor& rec);

  Error accessCursorOps(const Context& ctx, uint64_t o, const OpsFn& fn);
  Result<Resolved> resolveFSCursorProxy(const Context& ctx, uint64_t k, uint64_t c);
  Result<std::pair<FSCursorOpsPtr, uint64_t>> resolveCursorOps(const Context& ctx, uint64_t k);
  Result<Resolved> resolveFSCursorLookup(const Context& ctx, uint64_t k, uint64_t o, uint64_t c,
                                         const std::string& name);
  template <class Resp, class Fn>
  Result<bool> twoHandles(const Context& ctx, uint64_t src, uint64_t second, bool test_released,
                          Fn&& call, Resp& out);

  const CallerKeyFn caller_;
  std::mutex mtx_;
  uint64_t handle_ctr_ = 2;
  base::wait::WaitCh bcast_;  // null: none yet
  std::unordered_map<uint64_t, LocalCursorPtr> cursors_;
  std::unordered_map<uint64_t, std::shared_ptr<Client>> clients_;
  std::unordered_map<uint64_t, OpsEntry> ops_;
};

std::shared_ptr<FSCursorService> NewFSCursorService(FSCursorPtr root, CallerKeyFn caller = nullptr);
// A service whose root has no operations of its own and whose proxy is a fresh cursor on handle.
std::shared_ptr<FSCursorService> NewFSCursorServiceWithHandle(FSHandlePtr handle,
                                                              CallerKeyFn caller = nullptr);

}  // namespace db::unixfs::rpc::server
