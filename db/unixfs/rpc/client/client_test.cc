#include "db/unixfs/rpc/client/client.h"

#include <gtest/gtest.h>

#include <random>

#include "base/task/task.h"
#include "db/unixfs/errors/errors.h"
#include "db/unixfs/handle_testing.h"
#include "db/unixfs/rpc/inflight_testing.h"
#include "db/unixfs/rpc/server/server.h"
#include "platform/sock/sock.h"
#include "rpc/vrpc/server.h"

namespace db::unixfs::rpc::client {
namespace {

namespace fserr = unixfs::errors;
namespace vrpc = ::rpc::vrpc;
using base::context::Background;
using testing::At;
using testing::Bytes;

const NodeTypeFlags kFileType(false, true, false);
const NodeTypeFlags kDirType(true, false, false);

const base::context::Key<std::string> kCallerKey("fs-test-caller");
std::string CallerOf(const Context& ctx) {
  const std::string* v = ctx.Value(kCallerKey);
  return v ? *v : std::string();
}

enum class Transport { kPipe, kSocket };

// A block file system served by the cursor service, reached over a pipe or a socket pair; each
// socket connection is accepted under its own caller name.
struct Served {
  testing::HandleFixture fs;
  // The served tree has a handle of its own with the default idle timers: the serving tasks may
  // hold it a moment past the fixture.
  FSHandlePtr served = NewFSHandle(fs.fs);
  std::shared_ptr<server::FSCursorService> svc =
      server::NewFSCursorServiceWithHandle(served, CallerOf);
  std::shared_ptr<vrpc::Mux> mux = vrpc::NewMux();
  std::shared_ptr<vrpc::Server> server;
  std::pair<Context, base::context::CancelFunc> life = base::context::WithCancel(Background());
  std::vector<std::shared_ptr<vrpc::MuxedConn>> conns;

  explicit Served(std::shared_ptr<vrpc::Handler> handler = nullptr) {
    if (!handler) handler = wire::NewVRPCFSCursorServiceHandler(svc);
    in_flight = std::make_shared<rpctest::InFlight>(std::move(handler));
    EXPECT_FALSE(mux->Register(in_flight));
    server = vrpc::NewServer(mux);
  }
  ~Served() {
    svc->Release(true);
    in_flight->WaitIdle();
    life.second();
    for (auto& c : conns) c->Close();
    served->Release();
    fs.fs->Release();  // drops every cursor and its callbacks, which hold the handles' inodes
  }
  std::shared_ptr<rpctest::InFlight> in_flight;
  std::shared_ptr<vrpc::Client> Conn(Transport t, const std::string& caller = "") {
    if (t == Transport::kPipe) return vrpc::NewClient(vrpc::NewServerPipe(server));
    auto pair = platform::sock::Pair();
    EXPECT_TRUE(pair.has_value());
    auto server_conn = *vrpc::NewMuxedConn(std::move(pair->second), false);
    Context accept_ctx = base::context::WithValue(life.first, kCallerKey, caller);
    base::task::Start([s = server, c = server_conn, accept_ctx] { s->AcceptMuxedConn(accept_ctx, c); });
    auto client_conn = *vrpc::NewMuxedConn(std::move(pair->first), true);
    conns.push_back(server_conn);
    conns.push_back(client_conn);
    return vrpc::NewClientWithMuxedConn(client_conn);
  }
  void File(const std::string& name, const std::string& content) {
    Context ctx;
    EXPECT_FALSE(fs.root->Mknod(ctx, false, {name}, kFileType, 0644, At(1)));
    auto f = fs.Open(name);
    EXPECT_FALSE(f->WriteAt(ctx, 0, Bytes(content), At(2)));
    EXPECT_FALSE(f->Sync(ctx));
    f->Release();
  }
  // Makes an empty file through a connection of its own; a change of the served tree, which
  // releases every cursor served so far.
  void Touch(const std::string& name) {
    Context ctx;
    auto other = BuildFSHandle(ctx, Stub(Transport::kPipe));
    ASSERT_TRUE(other);
    EXPECT_FALSE((*other)->Mknod(ctx, false, {name}, kFileType, 0644, At(3)));
    (*other)->Release();
  }
  ServiceClientPtr Stub(Transport t, const std::string& caller = "") {
    return wire::NewVRPCFSCursorServiceClient(Conn(t, caller));
  }
};

std::string ReadAll(const Context& ctx, const FSHandlePtr& h) {
  std::string out;
  std::vector<uint8_t> buf(7);  // several reads per file
  for (int64_t off = 0;;) {
    auto [n, err] = h->ReadAt(ctx, off, buf);
    out.append(reinterpret_cast<char*>(buf.data()), static_cast<size_t>(n));
    off += n;
    if (err) {
      EXPECT_EQ(err, fserr::ErrEOF()) << err.Message();
      return out;
    }
  }
}

std::vector<std::string> List(const Context& ctx, const FSHandlePtr& h) {
  std::vector<std::string> out;
  Error err = h->ReaddirAll(ctx, 0, [&](const FSCursorDirent& d) {
    out.push_back(d.GetName() + (d.GetIsDirectory() ? "/" : d.GetIsSymlink() ? "@" : ""));
    return Error();
  });
  EXPECT_FALSE(err) << err.Message();
  return out;
}

class RemoteFS : public ::testing::TestWithParam<Transport> {};

TEST_P(RemoteFS, DrivesEveryOperationOfABlockFileSystem) {
  Served s;
  Context ctx;
  auto built = BuildFSHandle(ctx, s.Stub(GetParam()));
  ASSERT_TRUE(built) << built.error().Message();
  FSHandlePtr root = *built;

  ASSERT_FALSE(root->Mknod(ctx, false, {"d", "e"}, kDirType, 0755, At(10)));
  ASSERT_FALSE(root->Mknod(ctx, false, {"f"}, kFileType, 0640, At(11)));
  EXPECT_TRUE(base::errors::Is(root->Mknod(ctx, true, {"f"}, kFileType, 0640, At(11)),
                               fserr::ErrExist()));
  auto d = root->Lookup(ctx, "d");
  ASSERT_TRUE(d) << d.error().Message();
  EXPECT_TRUE(base::errors::Is((*d)->Lookup(ctx, "nothing").error(), fserr::ErrNotExist()));
  ASSERT_FALSE((*d)->Mknod(ctx, false, {"sub"}, kDirType, 0755, At(11)));
  auto f = root->Lookup(ctx, "f");
  ASSERT_TRUE(f) << f.error().Message();

  ASSERT_FALSE((*f)->WriteAt(ctx, 0, Bytes("hello world"), At(12)));
  ASSERT_FALSE((*f)->Sync(ctx));
  EXPECT_EQ(ReadAll(ctx, *f), "hello world");
  EXPECT_EQ(*(*f)->GetSize(ctx), 11u);
  EXPECT_EQ(*(*f)->GetOptimalWriteSize(ctx), block::fs::kOptimalWriteSize);

  // Reading past the end answers the bytes there with the end of the file.
  std::vector<uint8_t> buf(10);
  auto [n, err] = (*f)->ReadAt(ctx, 6, buf);
  EXPECT_EQ(n, 5);
  EXPECT_EQ(err, fserr::ErrEOF());
  auto [none, eof] = (*f)->ReadAt(ctx, 11, buf);
  EXPECT_EQ(none, 0);
  EXPECT_EQ(eof, fserr::ErrEOF());

  ASSERT_FALSE((*f)->SetPermissions(ctx, 0600, At(13)));
  EXPECT_EQ(*(*f)->GetPermissions(ctx), 0600u);
  ASSERT_FALSE((*f)->SetModTimestamp(ctx, At(14)));
  EXPECT_EQ(*(*f)->GetModTimestamp(ctx), At(14));
  ASSERT_FALSE((*f)->Truncate(ctx, 5, At(15)));
  EXPECT_EQ(ReadAll(ctx, *f), "hello");

  ASSERT_FALSE(root->Symlink(ctx, false, "link", {"d", "f"}, false, At(16)));
  auto target = root->Readlink(ctx, "link");
  ASSERT_TRUE(target) << target.error().Message();
  EXPECT_EQ(target->parts, (Path{"d", "f"}));
  EXPECT_FALSE(target->absolute);

  ASSERT_FALSE((*f)->Copy(ctx, *d, "copy", At(17)));
  Error renamed = (*f)->Rename(ctx, *d, "moved", At(18));
  ASSERT_FALSE(renamed) << renamed.Message();
  EXPECT_EQ(List(ctx, root), (std::vector<std::string>{"d/", "e/", "link@"}));
  EXPECT_EQ(List(ctx, *d), (std::vector<std::string>{"copy", "moved", "sub/"}));
  ASSERT_FALSE((*d)->Remove(ctx, {"copy"}, At(19)));
  EXPECT_EQ(List(ctx, *d), (std::vector<std::string>{"moved", "sub/"}));

  // Files with content are made by the serving side's own writers only.
  EXPECT_EQ(root->MknodWithContent(ctx, "new", kFileType, 1, nullptr, 0644, At(20)),
            fserr::ErrReadOnly());

  // Every change reached the served tree.
  auto local = s.fs.Open("d/moved");
  EXPECT_EQ(s.fs.Read(local), "hello");
  local->Release();
  (*f)->Release();
  (*d)->Release();
  root->Release();
}

INSTANTIATE_TEST_SUITE_P(Transports, RemoteFS,
                         ::testing::Values(Transport::kPipe, Transport::kSocket));

// A served file of the given content and a raw client that holds its operations handle.
struct RawFile {
  Served& s;
  ServiceClientPtr stub;
  std::shared_ptr<wire::VRPCFSCursorService_FSCursorClientClient> stream;
  uint64_t client = 0, proxy = 0, dir_ops = 0, file_cursor = 0, file_ops = 0;

  RawFile(Served& served, Transport t, const std::string& content, const std::string& caller = "",
          const std::string& name = "f")
      : s(served), stub(served.Stub(t, caller)) {
    Context ctx;
    if (!s.fs.root->Lookup(ctx, name)) s.File(name, content);
    stream = *stub->FSCursorClient(ctx, {});
    client = stream->Recv()->GetInit().client_handle_id;
    wire::GetProxyCursorRequest preq;
    preq.cursor_handle_id = 1;
    preq.client_handle_id = client;
    proxy = stub->GetProxyCursor(ctx, preq)->cursor_handle_id;
    dir_ops = Ops(proxy);
    wire::OpsLookupRequest lreq;
    lreq.cursor_handle_id = proxy;
    lreq.ops_handle_id = dir_ops;
    lreq.client_handle_id = client;
    lreq.name = name;
    file_cursor = stub->OpsLookup(ctx, lreq)->cursor_handle_id;
    file_ops = Ops(file_cursor);
  }
  ~RawFile() { stream->Close(); }
  uint64_t Ops(uint64_t cursor) {
    wire::GetCursorOpsRequest req;
    req.cursor_handle_id = cursor;
    auto r = stub->GetCursorOps(Context(), req);
    EXPECT_TRUE(r && !r->unixfs_error) << (r ? r->String() : r.error().Message());
    return r ? r->ops_handle_id : 0;
  }
  Result<wire::OpsReadAtResponse> Read(uint64_t ops, int64_t offset, int64_t size) {
    wire::OpsReadAtRequest req;
    req.ops_handle_id = ops;
    req.offset = offset;
    req.size = size;
    return stub->OpsReadAt(Context(), req);
  }
};

std::string ErrorOf(const db::unixfs::errors::UnixFSError* e) {
  if (!e) return "";
  return std::to_string(e->error_type) + " " + e->error_body;
}

TEST(FSCursorService, HandsOutHandlesFromOneCounterAndSharesThem) {
  Served s;
  RawFile a(s, Transport::kPipe, "content");
  // Client 2, proxy 3, its operations 4, the child 5 and its operations 6.
  EXPECT_EQ(a.client, 2u);
  EXPECT_EQ(a.proxy, 3u);
  EXPECT_EQ(a.dir_ops, 4u);
  EXPECT_EQ(a.file_cursor, 5u);
  EXPECT_EQ(a.file_ops, 6u);
  EXPECT_EQ(a.Ops(a.file_cursor), a.file_ops);

  RawFile b(s, Transport::kPipe, "content");
  EXPECT_EQ(b.client, 7u);
  EXPECT_EQ(b.proxy, a.proxy);
  EXPECT_EQ(b.file_cursor, a.file_cursor);

  wire::GetCursorOpsRequest root_ops;
  root_ops.cursor_handle_id = 1;
  EXPECT_EQ(s.svc->GetCursorOps(Context(), root_ops)->GetUnixfsError().error_type, fserr::NOT_EXIST);
  wire::GetProxyCursorRequest proxy_of_proxy;
  proxy_of_proxy.cursor_handle_id = a.proxy;
  proxy_of_proxy.client_handle_id = a.client;
  auto none = a.stub->GetProxyCursor(Context(), proxy_of_proxy);
  EXPECT_TRUE(none->MarshalVT().empty());  // no error and no handle: no proxy

  // One of two holders gives the file up: it stays; the last one releases it.
  wire::ReleaseFSCursorRequest rel;
  rel.cursor_handle_id = a.file_cursor;
  rel.client_handle_id = a.client;
  EXPECT_TRUE(a.stub->ReleaseFSCursor(Context(), rel));
  EXPECT_FALSE(b.Read(b.file_ops, 0, 3)->unixfs_error);
  rel.client_handle_id = b.client;
  EXPECT_TRUE(b.stub->ReleaseFSCursor(Context(), rel));
  EXPECT_TRUE(b.stub->ReleaseFSCursor(Context(), rel));  // again: nothing changes
  EXPECT_EQ(b.Read(b.file_ops, 0, 3)->GetUnixfsError().error_type, fserr::RELEASED);
}

TEST(FSCursorService, RefusesEachBadRequest) {
  Served s;
  RawFile raw(s, Transport::kPipe, "0123456789");
  const Context ctx;
  struct Case {
    const char* name;
    std::function<std::string()> call;
    std::string want;
  };
  const uint64_t f = raw.file_ops;
  const Case cases[] = {
      {"zero ops handle",
       [&] { return ErrorOf(raw.stub->OpsGetSize(ctx, {})->unixfs_error.get()); },
       "1 handle id cannot be zero"},
      {"unknown ops handle",
       [&] {
         wire::OpsGetSizeRequest r;
         r.ops_handle_id = 999;
         return ErrorOf(raw.stub->OpsGetSize(ctx, r)->unixfs_error.get());
       },
       "7 "},
      {"a cursor handle as ops handle",
       [&] {
         wire::OpsGetSizeRequest r;
         r.ops_handle_id = raw.file_cursor;
         return ErrorOf(raw.stub->OpsGetSize(ctx, r)->unixfs_error.get());
       },
       "7 "},
      {"negative read",
       [&] { return raw.Read(f, 0, -1).error().Message(); },
       "negative-size read not allowed"},
      {"zero cursor for GetCursorOps",
       [&] { return raw.stub->GetCursorOps(ctx, {}).error().Message(); },
       "handle id cannot be zero"},
      {"zero client for ReleaseFSCursor",
       [&] {
         wire::ReleaseFSCursorRequest r;
         r.cursor_handle_id = 5;
         return raw.stub->ReleaseFSCursor(ctx, r).error().Message();
       },
       "client id cannot be zero"},
      {"zero client for GetProxyCursor",
       [&] {
         wire::GetProxyCursorRequest r;
         r.cursor_handle_id = 1;
         return ErrorOf(raw.stub->GetProxyCursor(ctx, r)->unixfs_error.get());
       },
       "1 client id cannot be zero"},
      {"lookup with an empty name",
       [&] {
         wire::OpsLookupRequest r;
         r.cursor_handle_id = raw.proxy;
         r.ops_handle_id = raw.dir_ops;
         r.client_handle_id = raw.client;
         return ErrorOf(raw.stub->OpsLookup(ctx, r)->unixfs_error.get());
       },
       "11 "},
      {"lookup with another cursor's ops handle",
       [&] {
         wire::OpsLookupRequest r;
         r.cursor_handle_id = raw.proxy;
         r.ops_handle_id = raw.file_ops;
         r.client_handle_id = raw.client;
         r.name = "x";
         return ErrorOf(raw.stub->OpsLookup(ctx, r)->unixfs_error.get());
       },
       "7 "},
      {"truncate to 2^63 leaves the file as it was",
       [&] {
         wire::OpsTruncateRequest r;
         r.ops_handle_id = f;
         r.nsize = uint64_t(1) << 63;
         std::string got = ErrorOf(raw.stub->OpsTruncate(ctx, r)->unixfs_error.get());
         return got + " / " + raw.Read(f, 0, 20)->data;
       },
       "1 truncate size out of range / 0123456789"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.call(), c.want) << c.name;
}

TEST(FSCursorService, ServesHandlesOnlyToTheCallerHoldingThem) {
  Served s;
  s.File("g", "public");
  RawFile mine(s, Transport::kSocket, "secret", "plugin-a");
  RawFile other(s, Transport::kSocket, "public", "plugin-b", "g");
  const Context ctx;
  EXPECT_EQ(mine.Read(mine.file_ops, 0, 6)->data, "secret");
  // The other caller names the first one's handles: all refused, nothing changes.
  wire::ReleaseFSCursorRequest rel;
  rel.cursor_handle_id = mine.proxy;
  rel.client_handle_id = mine.client;
  EXPECT_TRUE(other.stub->ReleaseFSCursor(ctx, rel));
  wire::GetProxyCursorRequest proxy;
  proxy.cursor_handle_id = 1;
  proxy.client_handle_id = mine.client;
  EXPECT_EQ(other.stub->GetProxyCursor(ctx, proxy)->GetUnixfsError().error_type, fserr::RELEASED);
  wire::OpsWriteAtRequest w;
  w.ops_handle_id = mine.file_ops;
  w.data = "stolen";
  EXPECT_EQ(other.stub->OpsWriteAt(ctx, w)->GetUnixfsError().error_type, fserr::RELEASED);
  wire::OpsLookupRequest look;
  look.cursor_handle_id = mine.proxy;
  look.ops_handle_id = mine.dir_ops;
  look.client_handle_id = mine.client;
  look.name = "f";
  EXPECT_EQ(other.stub->OpsLookup(ctx, look)->GetUnixfsError().error_type, fserr::RELEASED);
  EXPECT_EQ(mine.Read(mine.file_ops, 0, 6)->data, "secret");
  EXPECT_EQ(mine.Ops(mine.proxy), mine.dir_ops);
}

TEST(FSCursorService, CapsAReadAtWhatOneAnswerCarries) {
  Served s;
  std::string big(static_cast<size_t>(server::kMaxReadSize) + 1000, 'x');
  RawFile raw(s, Transport::kSocket, big);
  auto got = raw.Read(raw.file_ops, 0, int64_t(3) << 30);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_FALSE(got->unixfs_error) << got->String().substr(0, 200);
  EXPECT_EQ(got->data.size(), static_cast<size_t>(server::kMaxReadSize));
}

// A serving side whose change stream answers one scripted first message.
class ScriptedInit final : public vrpc::Handler {
 public:
  explicit ScriptedInit(wire::FSCursorClientResponse first) : first_(std::move(first)) {}
  std::string GetServiceID() const override { return kServiceID; }
  std::vector<std::string> GetMethodIDs() const override { return {"FSCursorClient"}; }
  vrpc::InvokeResult InvokeMethod(std::string_view, std::string_view method,
                                  const std::shared_ptr<vrpc::Stream>& strm) override {
    if (method != "FSCursorClient") return {false, nullptr};
    auto in = vrpc::RecvRequest<wire::FSCursorClientRequest>(*strm);
    if (!in) return {true, in.error()};
    return {true, strm->MsgSend(first_)};
  }

 private:
  wire::FSCursorClientResponse first_;
};

TEST(FSCursorClient, HandshakeRefusesABadFirstMessage) {
  auto init = [](uint64_t client, uint64_t root) {
    wire::FSCursorClientResponse r;
    auto& i = r.body.emplace<wire::FSCursorClientResponse_Init>().init.emplace();
    i.client_handle_id = client;
    i.cursor_handle_id = root;
    return r;
  };
  auto fs_error = [](db::unixfs::errors::UnixFSErrorType t) {
    wire::FSCursorClientResponse r;
    r.body.emplace<wire::FSCursorClientResponse_UnixfsError>().unixfs_error.emplace().error_type = t;
    return r;
  };
  wire::FSCursorClientResponse change;
  change.body.emplace<wire::FSCursorClientResponse_CursorChange>().cursor_change.emplace();
  struct Case {
    const char* name;
    wire::FSCursorClientResponse first;
    Error want;
  };
  const Case cases[] = {
      {"a change first", change, ErrNonInitFirst()},
      {"no client handle", init(0, 1), ErrEmptyClientID()},
      {"no root handle", init(2, 0), ErrEmptyRootCursor()},
      {"an error record", fs_error(fserr::NOT_EXIST), fserr::ErrNotExist()},
      {"an error record of no error", fs_error(fserr::NONE), ErrNonInitFirst()},
  };
  for (const Case& c : cases) {
    Served s(std::make_shared<ScriptedInit>(c.first));
    auto got = BuildFSCursorClient(Context(), s.Stub(Transport::kPipe));
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error(), c.want) << c.name << ": " << got.error().Message();
  }
}

// A serving side whose change stream takes the request and then answers nothing.
class SilentInit final : public vrpc::Handler {
 public:
  std::string GetServiceID() const override { return kServiceID; }
  std::vector<std::string> GetMethodIDs() const override { return {"FSCursorClient"}; }
  vrpc::InvokeResult InvokeMethod(std::string_view, std::string_view method,
                                  const std::shared_ptr<vrpc::Stream>& strm) override {
    if (method != "FSCursorClient") return {false, nullptr};
    auto in = vrpc::RecvRequest<wire::FSCursorClientRequest>(*strm);
    if (!in) return {true, in.error()};
    asked.Close();
    base::wait::Select({strm->Context().OnDone()});
    return {true, nullptr};
  }
  base::wait::WaitCh asked = base::wait::WaitCh::Make();
};

TEST(FSCursorClient, ALookupEndsWithItsContextWhileTheConnectionWaitsForItsInit) {
  for (Transport t : {Transport::kPipe, Transport::kSocket}) {
    auto silent = std::make_shared<SilentInit>();
    Served s(silent);
    auto h = BuildFSHandle(Background(), s.Stub(t));
    ASSERT_TRUE(h) << h.error().Message();
    auto [ctx, cancel] = base::context::WithCancel(Background());
    base::task::Start([asked = silent->asked, cancel = cancel] {
      base::wait::Select({asked.OnClosed()});
      cancel();
    });
    auto got = (*h)->Lookup(ctx, "f");
    EXPECT_FALSE(got);
    EXPECT_TRUE(ctx.IsDone());
    (*h)->Release();
  }
}

TEST(FSCursorClient, FollowsReleasesAndTheEndOfItsStream) {
  Served s;
  s.File("f", "abc");
  Context ctx;
  auto conn = BuildFSCursorClient(ctx, s.Stub(Transport::kPipe));
  ASSERT_TRUE(conn) << conn.error().Message();
  auto proxy = (*conn)->GetProxyCursor(ctx);
  ASSERT_TRUE(proxy && *proxy);
  auto dir = (*proxy)->GetCursorOps(ctx);
  ASSERT_TRUE(dir && *dir) << (dir ? "none" : dir.error().Message());
  EXPECT_EQ(*(*proxy)->GetCursorOps(ctx), *dir);  // the same handle gives the same object
  auto file = (**dir).Lookup(ctx, "f");
  ASSERT_TRUE(file && *file);
  auto ops = (*file)->GetCursorOps(ctx);
  ASSERT_TRUE(ops && *ops);
  EXPECT_TRUE((*ops)->GetIsFile());
  EXPECT_EQ((*ops)->GetName(), "f");

  base::wait::WaitCh told = base::wait::WaitCh::Make();
  std::vector<FSCursorChange> seen;
  (*file)->AddChangeCb([&](const FSCursorChange& ch) {
    seen.push_back(ch);
    told.Close();
    return true;
  });
  // A change of the served tree releases every cursor there; the notice reaches the client.
  s.Touch("g");
  told.Wait();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_TRUE(seen[0].Released);
  EXPECT_TRUE((*file)->CheckReleased());
  EXPECT_TRUE((*ops)->CheckReleased());
  EXPECT_EQ((*ops)->GetSize(ctx).error(), fserr::ErrReleased());
  std::vector<uint8_t> none;
  EXPECT_EQ((*ops)->ReadAt(ctx, 0, none).second, ErrShortBuffer());
  EXPECT_EQ((*ops)->MknodWithContent(ctx, "x", kFileType, 0, nullptr, 0, At(1)),
            fserr::ErrReleased());

  // A callback added to a released cursor hears of the release at once and is not kept.
  int late = 0;
  (*file)->AddChangeCb([&](const FSCursorChange& ch) {
    late += ch.Released ? 1 : 100;
    return true;
  });
  EXPECT_EQ(late, 1);

  // The service's release ends the stream: the connection and all it made report released.
  Context conn_ctx = (*conn)->GetContext();
  s.svc->Release(false);
  base::wait::Select({conn_ctx.OnDone()});
  EXPECT_TRUE((*conn)->CheckReleased());
  EXPECT_TRUE((*proxy)->CheckReleased());
  EXPECT_TRUE((*dir)->CheckReleased());
}

TEST(FSCursorClient, AHandleOpensANewConnectionWhenOneEnds) {
  Served s;
  s.File("f", "abc");
  Context ctx;
  auto root = BuildFSHandle(ctx, s.Stub(Transport::kSocket));
  ASSERT_TRUE(root);
  auto f = (*root)->Lookup(ctx, "f");
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(ReadAll(ctx, *f), "abc");
  s.svc->Release(false);
  EXPECT_EQ(ReadAll(ctx, *f), "abc");
  ASSERT_FALSE((*f)->WriteAt(ctx, 3, Bytes("d"), At(5)));
  ASSERT_FALSE((*f)->Sync(ctx));
  auto local = s.fs.Open("f");
  EXPECT_EQ(s.fs.Read(local), "abcd");
  local->Release();
  (*f)->Release();
  (*root)->Release();
}

// One file changed at random through the remote handle, against a string of its content; now and
// then the served tree changes beside it, which releases every cursor the client holds. The step
// count is OST_FSRPC_MODEL_STEPS (default 150), the seed OST_FSRPC_MODEL_SEED.
TEST(FSCursorClient, RandomFileChangesMatchAModel) {
  int steps = 150;
  if (const char* env = std::getenv("OST_FSRPC_MODEL_STEPS")) steps = std::atoi(env);
  unsigned seed = std::random_device()();
  if (const char* env = std::getenv("OST_FSRPC_MODEL_SEED")) seed = std::strtoul(env, nullptr, 10);
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);

  Served s;
  s.Touch("f");
  Context ctx;
  auto root = BuildFSHandle(ctx, s.Stub(Transport::kPipe));
  ASSERT_TRUE(root);
  auto f = (*root)->Lookup(ctx, "f");
  ASSERT_TRUE(f) << f.error().Message();
  std::string model;
  for (int i = 0; i < steps; i++) {
    SCOPED_TRACE("step " + std::to_string(i));
    switch (rng() % 6) {
      case 0:
      case 1: {
        size_t off = rng() % (model.size() + 1);
        std::string data(1 + rng() % 40, static_cast<char>('a' + rng() % 26));
        ASSERT_FALSE((*f)->WriteAt(ctx, static_cast<int64_t>(off), Bytes(data), At(i)));
        if (model.size() < off + data.size()) model.resize(off + data.size());
        model.replace(off, data.size(), data);
        break;
      }
      case 2: {
        size_t size = rng() % (model.size() + 20);
        ASSERT_FALSE((*f)->Truncate(ctx, size, At(i)));
        model.resize(size);
        break;
      }
      case 3: {
        int64_t off = static_cast<int64_t>(rng() % (model.size() + 5));
        std::vector<uint8_t> buf(1 + rng() % 50);
        auto [n, err] = (*f)->ReadAt(ctx, off, buf);
        std::string want = off < static_cast<int64_t>(model.size())
                               ? model.substr(static_cast<size_t>(off), buf.size())
                               : std::string();
        EXPECT_EQ(std::string(buf.begin(), buf.begin() + std::max<int64_t>(n, 0)), want);
        if (want.size() < buf.size()) {
          EXPECT_EQ(err, fserr::ErrEOF());
        } else {
          EXPECT_FALSE(err) << err.Message();
        }
        break;
      }
      case 4:
        EXPECT_EQ(*(*f)->GetSize(ctx), model.size());
        break;
      case 5:
        ASSERT_FALSE((*f)->Sync(ctx));
        s.Touch("other" + std::to_string(i));
        break;
    }
  }
  ASSERT_FALSE((*f)->Sync(ctx));
  auto local = s.fs.Open("f");
  EXPECT_EQ(s.fs.Read(local), model);
  local->Release();
  (*f)->Release();
  (*root)->Release();
}

}  // namespace
}  // namespace db::unixfs::rpc::client
