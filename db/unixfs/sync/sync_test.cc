#include "db/unixfs/sync/sync.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "db/unixfs/errors/errors.h"
#include "db/unixfs/handle_testing.h"

namespace db::unixfs::sync {
namespace {

namespace fs = std::filesystem;
namespace ue = unixfs::errors;
using testing::At;
using testing::Bytes;

const NodeTypeFlags kFile(false, true, false);

// A fresh host folder holding "target" (the sync's) and "outside" (which no sync may touch).
struct HostDir {
  fs::path base;
  HostDir() {
    std::string tmpl = (fs::temp_directory_path() / "ost-unixfs-sync-XXXXXX").string();
    base = ::mkdtemp(tmpl.data());
    fs::create_directories(base / "outside");
    Put("outside/secret", "untouched");
  }
  ~HostDir() { fs::remove_all(base); }
  fs::path target() const { return base / "target"; }
  void Put(const std::string& rel, const std::string& content) const {
    fs::create_directories((base / rel).parent_path());
    std::ofstream(base / rel, std::ios::binary) << content;
  }
  std::string Get(const std::string& rel) const {
    std::ifstream in(base / rel, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
  }
  // Every entry beneath dir as "path" (file: "=content", dir: "/", link: "->target").
  std::map<std::string, std::string> Tree(const fs::path& dir) const {
    std::map<std::string, std::string> out;
    if (!fs::exists(fs::symlink_status(dir))) return out;
    for (auto it = fs::recursive_directory_iterator(dir); it != fs::recursive_directory_iterator();
         ++it) {
      std::string rel = it->path().lexically_relative(dir).string();
      if (it->is_symlink()) {
        out[rel] = "->" + fs::read_symlink(it->path()).string();
      } else if (it->is_directory()) {
        out[rel] = "/";
      } else {
        out[rel] = "=" + Get(it->path().lexically_relative(base).string());
      }
    }
    return out;
  }
  void ExpectOutsideUntouched() const {
    EXPECT_EQ(Tree(base / "outside"), (std::map<std::string, std::string>{{"secret", "=untouched"}}));
  }
};

int64_t MtimeS(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mtim.tv_sec;
}
uint32_t Perm(const fs::path& p) {
  struct stat st{};
  ::lstat(p.c_str(), &st);
  return st.st_mode & 0777;
}

// Passes to a host file system and counts the calls that change it.
struct CountingHost final : HostFS {
  HostFS& inner;
  std::map<std::string, int> calls;
  std::string fail_op;  // the operation that fails instead
  explicit CountingHost(HostFS& in) : inner(in) {}
  Error Count(const std::string& op) {
    ++calls[op];
    return op == fail_op ? base::errors::New("refused " + op) : Error();
  }
  int Changes() const {
    int n = 0;
    for (const auto& [op, c] : calls) {
      if (op != "lstat" && op != "readdir" && op != "readlink" && op != "mkdirall") n += c;
    }
    return n;
  }
  Result<HostStat> Lstat(const std::string& p) override {
    if (Error e = Count("lstat")) return base::errors::Fail(e);
    return inner.Lstat(p);
  }
  Error MkdirAll(const std::string& p, FileMode m) override {
    if (Error e = Count("mkdirall")) return e;
    return inner.MkdirAll(p, m);
  }
  Result<std::vector<HostEntry>> ReadDir(const std::string& p) override {
    if (Error e = Count("readdir")) return base::errors::Fail(e);
    return inner.ReadDir(p);
  }
  Error Remove(const std::string& p) override {
    if (Error e = Count("remove")) return e;
    return inner.Remove(p);
  }
  Error RemoveAll(const std::string& p) override {
    if (Error e = Count("removeall")) return e;
    return inner.RemoveAll(p);
  }
  Result<std::string> Readlink(const std::string& p) override {
    if (Error e = Count("readlink")) return base::errors::Fail(e);
    return inner.Readlink(p);
  }
  Error Symlink(const std::string& t, const std::string& p) override {
    if (Error e = Count("symlink")) return e;
    return inner.Symlink(t, p);
  }
  // A file whose writes are counted too.
  struct File final : hostfile::HostFile {
    std::unique_ptr<hostfile::HostFile> f;
    CountingHost* owner;
    Error Close() override { return f->Close(); }
    std::string Name() const override { return f->Name(); }
    hostfile::IoResult Read(std::span<uint8_t> b) override { return f->Read(b); }
    hostfile::IoResult ReadAt(std::span<uint8_t> b, int64_t o) override { return f->ReadAt(b, o); }
    std::pair<int64_t, Error> Seek(int64_t o, int w) override { return f->Seek(o, w); }
    Result<FileInfoPtr> Stat() override { return f->Stat(); }
    Error Truncate(int64_t s) override {
      ++owner->calls["truncate"];
      return f->Truncate(s);
    }
    hostfile::IoResult Write(std::span<const uint8_t> d) override {
      ++owner->calls["write"];
      return f->Write(d);
    }
    hostfile::IoResult WriteAt(std::span<const uint8_t> d, int64_t o) override {
      ++owner->calls["write"];
      return f->WriteAt(d, o);
    }
  };
  Result<std::unique_ptr<hostfile::HostFile>> OpenFile(const std::string& p, bool create,
                                                       FileMode perm) override {
    if (Error e = Count(create ? "create" : "open")) return base::errors::Fail(e);
    auto f = inner.OpenFile(p, create, perm);
    if (!f) return f;
    auto w = std::make_unique<File>();
    w->f = std::move(*f);
    w->owner = this;
    return std::unique_ptr<hostfile::HostFile>(std::move(w));
  }
  Error Chtimes(const std::string& p, Time a, Time m) override {
    if (Error e = Count("chtimes")) return e;
    return inner.Chtimes(p, a, m);
  }
};

struct SyncFixture : testing::HandleFixture {
  HostDir host;
  int root_fd = -1;
  std::unique_ptr<HostFS> beneath;

  SyncFixture() {
    fs::create_directories(host.target());
    root_fd = ::open(host.target().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    beneath = NewBeneathFS(root_fd);
  }
  ~SyncFixture() { ::close(root_fd); }

  void File(const std::string& path, std::string_view content, FileMode perm = 0644,
            int64_t mtime = 1000) {
    auto [dir, name] = Split(path);
    ASSERT_FALSE(dir->Mknod(ctx, false, {name}, kFile, perm, At(mtime)));
    auto h = dir->Lookup(ctx, name).value();
    if (!content.empty()) {
      ASSERT_FALSE(h->WriteAt(ctx, 0, Bytes(content), At(mtime)));
    }
    ASSERT_FALSE(h->Sync(ctx));
    ASSERT_FALSE(h->SetModTimestamp(ctx, At(mtime)));
    h->Release();
    dir->Release();
  }
  void Dir(const std::string& path, FileMode perm = 0755) {
    ASSERT_FALSE(root->MkdirAllPath(ctx, path, perm, At(1)));
  }
  void Link(const std::string& path, const Path& target, bool absolute = false) {
    auto [dir, name] = Split(path);
    ASSERT_FALSE(dir->Symlink(ctx, false, name, target, absolute, At(1)));
    dir->Release();
  }
  std::pair<FSHandlePtr, std::string> Split(const std::string& path) {
    auto slash = path.rfind('/');
    if (slash == std::string::npos) return {root->Clone(ctx).value(), path};
    EXPECT_FALSE(root->MkdirAllPath(ctx, path.substr(0, slash), 0755, At(1)));
    return {Open(path.substr(0, slash)), path.substr(slash + 1)};
  }
  Error Run(HostFS& h, DeleteMode mode = DeleteMode::kNone, FilterCb filter = nullptr) {
    return SyncTo(ctx, h, root, mode, filter);
  }
  std::map<std::string, std::string> Target() const { return host.Tree(host.target()); }
};

using Tree = std::map<std::string, std::string>;

TEST(UnixFSSync, EmptyRootMakesOnlyTheTarget) {
  SyncFixture f;
  auto out = f.host.base / "made" / "deep";
  ASSERT_FALSE(Sync(f.ctx, out.string(), f.root, DeleteMode::kNone, nullptr));
  EXPECT_TRUE(fs::is_directory(out));
  EXPECT_TRUE(fs::is_empty(out));
  EXPECT_EQ(Perm(out), 0755u & ~[] { mode_t m = ::umask(0); ::umask(m); return m; }());
}

TEST(UnixFSSync, MirrorsTheTreeAndASecondSyncChangesNothing) {
  SyncFixture f;
  f.Dir("bin", 0750);
  f.File("bin/tool", "#!", 0700, 2000);
  f.File("readme", "hello", 0640, 3000);
  f.Dir("a/b");
  f.Link("a/b/up", {"..", "..", "readme"});
  f.Link("a/here", {"b"});
  EXPECT_EQ(f.List(f.Open("a")), (std::vector<std::string>{"b/", "here"}));
  EXPECT_EQ(f.List(f.Open("a/b")), (std::vector<std::string>{"up"}));
  CountingHost host(*f.beneath);
  ASSERT_FALSE(f.Run(host));
  EXPECT_EQ(f.Target(), (Tree{{"bin", "/"}, {"bin/tool", "=#!"}, {"readme", "=hello"}, {"a", "/"},
                              {"a/b", "/"}, {"a/b/up", "->../../readme"}, {"a/here", "->b"}}));
  EXPECT_EQ(Perm(f.host.target() / "bin/tool"), 0700u);
  EXPECT_EQ(Perm(f.host.target() / "readme"), 0640u);
  EXPECT_EQ(MtimeS(f.host.target() / "readme"), 3000);
  EXPECT_EQ(MtimeS(f.host.target() / "bin/tool"), 2000);

  CountingHost again(*f.beneath);
  ASSERT_FALSE(f.Run(again, DeleteMode::kDuring));
  EXPECT_EQ(again.Changes(), 0) << "second sync changed the host";
  EXPECT_EQ(again.calls["create"] + again.calls["open"], 0);
}

TEST(UnixFSSync, WhatCountsAsChanged) {
  struct Case {
    std::string name;
    std::string host_content;
    uint32_t host_perm;
    int64_t host_mtime;
    std::string want_content;
    uint32_t want_perm;
    std::map<std::string, int> want_calls;
  };
  // The source file: "source!" (7 bytes), 0644, modified at 5000.
  std::vector<Case> cases = {
      {"same status other content", "SOURCE?", 0644, 5000, "SOURCE?", 0644, {}},
      {"other permissions: rewritten whole", "source!", 0600, 5000, "source!", 0600,
       {{"create", 1}, {"write", 1}, {"chtimes", 1}}},
      {"other time only: compared, no block written", "source!", 0644, 42, "source!", 0644,
       {{"open", 1}, {"chtimes", 1}}},
      {"other time and content: the block written", "sourcE!", 0644, 42, "source!", 0644,
       {{"open", 1}, {"write", 1}, {"chtimes", 1}}},
      {"longer: truncated", "source!!!", 0644, 5000, "source!", 0644,
       {{"open", 1}, {"truncate", 1}, {"chtimes", 1}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFixture f;
    f.File("f", "source!", 0644, 5000);
    f.host.Put("target/f", c.host_content);
    fs::path p = f.host.target() / "f";
    ::chmod(p.c_str(), c.host_perm);
    struct timespec ts[2] = {{c.host_mtime, 0}, {c.host_mtime, 0}};
    ::utimensat(AT_FDCWD, p.c_str(), ts, 0);
    CountingHost host(*f.beneath);
    ASSERT_FALSE(f.Run(host));
    EXPECT_EQ(f.host.Get("target/f"), c.want_content);
    EXPECT_EQ(Perm(p), c.want_perm);
    EXPECT_EQ(MtimeS(p), 5000);
    std::map<std::string, int> changes;
    for (auto [op, n] : host.calls) {
      if (op != "lstat" && op != "readdir" && op != "mkdirall") changes[op] = n;
    }
    EXPECT_EQ(changes, c.want_calls);
  }
}

TEST(UnixFSSync, KindConflictsAndLinks) {
  struct Case {
    std::string name;
    std::function<void(SyncFixture&)> source, host;
    std::string err_prefix;  // empty: success
    Tree want;
  };
  std::vector<Case> cases = {
      {"file over a directory", [](SyncFixture& f) { f.File("x", "data"); },
       [](SyncFixture& f) { fs::create_directories(f.host.target() / "x"); }, "openfile x: ",
       {{"x", "/"}}},
      {"directory over a file", [](SyncFixture& f) { f.Dir("x"); },
       [](SyncFixture& f) { f.host.Put("target/x", "file"); }, "mkdir x: ", {{"x", "=file"}}},
      {"link over a non-empty directory", [](SyncFixture& f) { f.Link("x", {"y"}); },
       [](SyncFixture& f) { f.host.Put("target/x/inner", "i"); }, "remove x: ",
       {{"x", "/"}, {"x/inner", "=i"}}},
      {"link with the same target is kept", [](SyncFixture& f) { f.Link("x", {"y"}); },
       [](SyncFixture& f) { fs::create_symlink("y", f.host.target() / "x"); }, "",
       {{"x", "->y"}}},
      {"link with another target is replaced", [](SyncFixture& f) { f.Link("x", {"y"}); },
       [](SyncFixture& f) { fs::create_symlink("z", f.host.target() / "x"); }, "",
       {{"x", "->y"}}},
      {"file over a link", [](SyncFixture& f) { f.File("x", "data"); },
       [](SyncFixture& f) { fs::create_symlink("y", f.host.target() / "x"); }, "",
       {{"x", "=data"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SyncFixture f;
    c.source(f);
    c.host(f);
    CountingHost host(*f.beneath);
    Error err = f.Run(host);
    if (c.err_prefix.empty()) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(err.Message().starts_with(c.err_prefix)) << err.Message();
    }
    EXPECT_EQ(f.Target(), c.want);
    if (c.name == "link with the same target is kept") {
      EXPECT_EQ(host.Changes(), 0);
    }
  }
}

TEST(UnixFSSync, DeleteModes) {
  struct Case {
    int mode;
    Tree want;
  };
  // Source: keep (file), shared/ (dir with s), new/ (dir). Host: keep, extra, shared/old,
  // gone/deep (a directory the source lacks, with content).
  const Tree written = {{"keep", "=k"}, {"shared", "/"}, {"shared/s", "=s"}, {"new", "/"}};
  Tree all = written;
  all.insert({{"extra", "=e"}, {"shared/old", "=o"}, {"gone", "/"}, {"gone/deep", "=d"}});
  const Tree deleted_only = {{"keep", "=k"}, {"shared", "/"}};
  std::vector<Case> cases = {
      {0, all}, {1, written}, {2, written}, {3, written}, {4, deleted_only}};
  for (const Case& c : cases) {
    auto mode = static_cast<DeleteMode>(c.mode);
    SCOPED_TRACE(DeleteModeString(mode));
    SyncFixture f;
    f.File("keep", "k");
    f.File("shared/s", "s");
    f.Dir("new");
    f.host.Put("target/keep", "k");
    f.host.Put("target/extra", "e");
    f.host.Put("target/shared/old", "o");
    f.host.Put("target/gone/deep", "d");
    ::chmod((f.host.target() / "keep").c_str(), 0644);
    struct timespec ts[2] = {{1000, 0}, {1000, 0}};
    ::utimensat(AT_FDCWD, (f.host.target() / "keep").c_str(), ts, 0);
    ASSERT_FALSE(f.Run(*f.beneath, mode));
    EXPECT_EQ(f.Target(), c.want);
  }
  SyncFixture f;
  Error err = Sync(f.ctx, f.host.target().string(), f.root, static_cast<DeleteMode>(7), nullptr);
  EXPECT_EQ(err.Message(), "unknown delete mode: 7");
  EXPECT_EQ(DeleteModeString(DeleteMode::kAfter), "DeleteMode_AFTER");
}

TEST(UnixFSSync, AFailingDeletePassWritesNothing) {
  SyncFixture f;
  f.File("new", "n");
  f.host.Put("target/extra", "e");
  CountingHost host(*f.beneath);
  host.fail_op = "removeall";
  Error err = f.Run(host, DeleteMode::kBefore);
  EXPECT_EQ(err.Message(), "refused removeall");
  EXPECT_EQ(f.Target(), (Tree{{"extra", "=e"}}));
}

TEST(UnixFSSync, FilterAndVanishingChildren) {
  SyncFixture f;
  f.File("a", "a");
  f.File("b", "b");
  f.File("c", "c");
  f.File("skip/inner", "i");
  f.host.Put("target/skip/host-only", "h");
  std::vector<std::string> asked;
  FilterCb filter = [&](const Context& ctx, const std::string& path, const FSCursorNodeType& t) {
    asked.push_back(path + (t.GetIsDirectory() ? "/" : ""));
    if (path == "a") {  // b vanishes between the listing and its lookup
      EXPECT_FALSE(f.root->Remove(ctx, {"b"}, At(9)));
    }
    return std::make_pair(path != "skip", Error());
  };
  ASSERT_FALSE(f.Run(*f.beneath, DeleteMode::kDuring, filter));
  EXPECT_EQ(f.Target(), (Tree{{"a", "=a"}, {"c", "=c"}, {"skip", "/"}, {"skip/host-only", "=h"}}));
  // skip is asked about while listing and again as a host-only entry, and never entered.
  EXPECT_EQ(asked, (std::vector<std::string>{"a", "b", "c", "skip/", "skip/"}));
}

TEST(UnixFSSync, HandleStates) {
  SyncFixture f;
  f.File("file", "x");
  auto file = f.Open("file");
  Error err = Sync(f.ctx, f.host.target().string(), file, DeleteMode::kNone, nullptr);
  EXPECT_TRUE(err.Message().starts_with("openfile : ")) << err.Message();
  file->Release();
  EXPECT_EQ(Sync(f.ctx, f.host.target().string(), file, DeleteMode::kNone, nullptr),
            ue::ErrReleased());
}

TEST(UnixFSSync, LinkTargetsThatLeaveTheTargetAreRefused) {
  struct Case {
    std::string path;
    Path target;
    bool absolute;
    bool ok;
  };
  std::vector<Case> cases = {
      {"l", {"etc", "passwd"}, true, false},
      {"l", {".."}, false, false},
      {"l", {"..", "outside", "secret"}, false, false},
      {"d/l", {"..", "..", "x"}, false, false},
      {"d/l", {"x", "..", "..", ".."}, false, false},
      {"d/l", {"..", "x"}, false, true},
      {"d/l", {".", "y"}, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " -> " + JoinPath(c.target, c.absolute));
    SyncFixture f;
    f.Dir("d");
    f.Link(c.path, c.target, c.absolute);
    Error err = f.Run(*f.beneath);
    if (c.ok) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_TRUE(err.Message().starts_with("symlink " + c.path + ": ")) << err.Message();
      EXPECT_FALSE(fs::exists(fs::symlink_status(f.host.target() / c.path)));
    }
    f.host.ExpectOutsideUntouched();
  }
}

TEST(UnixFSSync, HostPathsNeverLeaveTheTarget) {
  SyncFixture f;
  fs::create_symlink("../outside", f.host.target() / "out");
  fs::create_symlink(f.host.base / "outside", f.host.target() / "abs");
  fs::create_symlink("../outside/secret", f.host.target() / "file-out");
  HostFS& h = *f.beneath;
  for (std::string p : {"..", "../outside/secret", "/etc/passwd", "a/../../outside/secret",
                        "out/secret", "abs/secret", "out/new", "./x", "a//b"}) {
    SCOPED_TRACE(p);
    EXPECT_FALSE(h.OpenFile(p, true, 0644));
    EXPECT_FALSE(h.OpenFile(p, false, 0644));
    EXPECT_TRUE(h.MkdirAll(p + "/d", 0755));
    EXPECT_TRUE(h.Symlink("x", p));
    EXPECT_TRUE(h.Chtimes(p, At(1), At(1)));
    EXPECT_FALSE(h.ReadDir(p));
    h.RemoveAll(p);
    h.Remove(p);
  }
  // A link in the last place is never written through.
  EXPECT_FALSE(h.OpenFile("file-out", false, 0644));
  f.host.ExpectOutsideUntouched();
  EXPECT_TRUE(fs::exists(f.host.base / "outside"));
}

TEST(UnixFSSync, LinksPlacedBeforeOrDuringTheSyncDoNotLeadOut) {
  struct Case {
    std::string name;
    std::function<void(HostDir&)> before;  // on the host before the sync
    std::string swap_at;                   // the filter path at which the host is changed
    std::function<void(HostDir&)> swap;
    bool fails;  // else the link is replaced by the file
  };
  auto link_dir_out = [](HostDir& h) {
    fs::remove_all(h.target() / "d");
    fs::create_symlink(h.base / "outside", h.target() / "d");
  };
  auto link_file_out = [](HostDir& h) {
    fs::remove_all(h.target() / "d" / "secret");
    fs::create_symlink(h.base / "outside" / "secret", h.target() / "d" / "secret");
  };
  std::vector<Case> cases = {
      {"directory link placed before", link_dir_out, "", nullptr, true},
      {"directory swapped for a link during the walk", nullptr, "d/secret", link_dir_out, true},
      {"file swapped for a link during the walk",
       [](HostDir& h) { h.Put("target/d/secret", "old"); }, "d/secret", link_file_out, false},
  };
  for (DeleteMode mode : {DeleteMode::kNone, DeleteMode::kDuring, DeleteMode::kAfter}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name + " / " + DeleteModeString(mode));
      SyncFixture f;
      f.File("d/secret", "overwritten!");
      f.File("d/other", "new");
      if (c.before) c.before(f.host);
      bool swapped = false;  // once, in the first pass
      FilterCb filter = [&](const Context&, const std::string& path, const FSCursorNodeType&) {
        if (c.swap && path == c.swap_at && !swapped) {
          swapped = true;
          c.swap(f.host);
        }
        return std::make_pair(true, Error());
      };
      Error err = f.Run(*f.beneath, mode, filter);
      EXPECT_EQ(!!err, c.fails) << err.Message();
      if (!c.fails) {
        EXPECT_EQ(f.host.Get("target/d/secret"), "overwritten!");
      }
      f.host.ExpectOutsideUntouched();
    }
  }
}

}  // namespace
}  // namespace db::unixfs::sync
