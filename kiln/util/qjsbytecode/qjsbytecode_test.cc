#include "kiln/util/qjsbytecode/qjsbytecode.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "quickjs/engine/aot.h"

namespace kiln::util::qjsbytecode {
namespace {

namespace stdfs = std::filesystem;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

class BytecodeCacheTest : public ::testing::Test {
 protected:
  BytecodeCacheTest() {
    std::string tmpl = (stdfs::temp_directory_path() / "ost-qbc-XXXXXX").string();
    root_ = ::mkdtemp(tmpl.data());
    runtime_ = quickjs::engine::NewAotRuntime();
    module_ = *runtime_->Compile(quickjs::engine::ModuleBytes());
    sink_ = std::make_shared<base::log::MemorySink>();
    le_ = base::log::Logger(sink_);
  }
  ~BytecodeCacheTest() override {
    engines_.clear();
    std::error_code ec;
    stdfs::remove_all(root_, ec);
  }

  quickjs::QuickJS& Engine() {
    auto q = quickjs::NewQuickJSWithModule(ctx_, *runtime_, *module_, {});
    EXPECT_TRUE(q);
    EXPECT_FALSE((*q)->Init(ctx_, {"qjs"}));
    engines_.push_back(std::move(*q));
    return *engines_.back();
  }
  std::vector<std::string> Files(const std::string& owner) {
    std::vector<std::string> out;
    std::error_code ec;
    for (auto& e : stdfs::directory_iterator(stdfs::path(root_) / "bytecode" / owner, ec))
      out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  int Warnings(std::string_view message) {
    int n = 0;
    for (auto& e : sink_->Entries()) n += e.level == base::log::Level::kWarn && e.message == message;
    return n;
  }

  std::string root_;
  base::context::Context ctx_;
  std::unique_ptr<quickjs::wasm::Runtime> runtime_;
  std::shared_ptr<const quickjs::wasm::CompiledModule> module_;
  std::vector<std::unique_ptr<quickjs::QuickJS>> engines_;
  std::shared_ptr<base::log::MemorySink> sink_;
  base::log::Logger le_;
};

TEST_F(BytecodeCacheTest, FileNameKeysOnEnginePathAndSource) {
  std::string a = Cache::FileName("/dist/a.js", Bytes("export const x = 1;"));
  EXPECT_EQ(a.size(), 64u + 4u);
  EXPECT_TRUE(a.ends_with(".qbc"));
  EXPECT_EQ(a, Cache::FileName("/dist/a.js", Bytes("export const x = 1;")));
  EXPECT_NE(a, Cache::FileName("/dist/b.js", Bytes("export const x = 1;")));
  EXPECT_NE(a, Cache::FileName("/dist/a.js", Bytes("export const x = 2;")));
  // The zero byte keeps the name and the source apart.
  EXPECT_NE(Cache::FileName("/dist/ab", Bytes("c")), Cache::FileName("/dist/a", Bytes("bc")));
  EXPECT_EQ(Cache(root_).OwnerDir("p"), root_ + "/p");
}

TEST_F(BytecodeCacheTest, ColdThenWarmAndTheModuleRuns) {
  Cache cache(root_ + "/bytecode");
  std::string src = "export const answer = 42;";
  auto cold = cache.LoadModule(ctx_, le_, Engine(), "plug", "/dist/answer.js", Bytes(src));
  ASSERT_FALSE(cold.err) << cold.err.Message();
  EXPECT_FALSE(cold.hit);
  ASSERT_EQ(Files("plug"), std::vector<std::string>{cold.file_name});
  struct stat st;
  ASSERT_EQ(::stat((root_ + "/bytecode/plug/" + cold.file_name).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((root_ + "/bytecode/plug").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());

  quickjs::QuickJS& warm_engine = Engine();
  auto warm = cache.LoadModule(ctx_, le_, warm_engine, "plug", "/dist/answer.js", Bytes(src));
  ASSERT_FALSE(warm.err);
  EXPECT_TRUE(warm.hit);
  EXPECT_EQ(warm.file_name, cold.file_name);
  base::errors::Error err = warm_engine.EvalWithFilename(
      ctx_, "import { answer } from '/dist/answer.js'; if (answer !== 42) throw new Error();",
      "/main.js", true);
  EXPECT_FALSE(err);
  EXPECT_EQ(Warnings("discarding cached quickjs module bytecode"), 0);
}

TEST_F(BytecodeCacheTest, CorruptFilesAreDiscardedAndRebuilt) {
  Cache cache(root_ + "/bytecode");
  std::string src = "export const answer = 42;";
  auto first = cache.LoadModule(ctx_, le_, Engine(), "plug", "/dist/a.js", Bytes(src));
  ASSERT_FALSE(first.err);
  std::string path = root_ + "/bytecode/plug/" + first.file_name;
  auto good = stdfs::file_size(path);
  int round = 0;
  for (std::string junk : {std::string("\x01\x02\x03"), std::string(), std::string(5000, 'x')}) {
    round++;
    if (junk.empty()) {
      stdfs::resize_file(path, good / 2);  // truncated
    } else {
      std::ofstream(path, std::ios::binary | std::ios::trunc) << junk;
    }
    auto again = cache.LoadModule(ctx_, le_, Engine(), "plug", "/dist/a.js", Bytes(src));
    ASSERT_FALSE(again.err);
    EXPECT_FALSE(again.hit);
    EXPECT_EQ(Warnings("discarding cached quickjs module bytecode"), round);
    EXPECT_EQ(stdfs::file_size(path), good);
    auto hit = cache.LoadModule(ctx_, le_, Engine(), "plug", "/dist/a.js", Bytes(src));
    EXPECT_TRUE(hit.hit);
  }
  for (auto& e : sink_->Entries()) {
    if (e.message == "discarding cached quickjs module bytecode") {
      ASSERT_TRUE(e.Get("module"));
      EXPECT_EQ(*e.Get("module"), "/dist/a.js");
      EXPECT_TRUE(e.Get("error"));
    }
  }
}

TEST_F(BytecodeCacheTest, CompileFailureAndUnwritableCache) {
  Cache cache(root_ + "/bytecode");
  auto bad = cache.LoadModule(ctx_, le_, Engine(), "plug", "/dist/bad.js", Bytes("export const = ;"));
  EXPECT_TRUE(bad.err);
  EXPECT_FALSE(bad.hit);
  EXPECT_TRUE(Files("plug").empty());

  // The owner's directory takes no files (it stands for /proc, where even root cannot create
  // one): the module still loads, the failure is only logged.
  stdfs::create_directories(root_ + "/bytecode");
  stdfs::create_directory_symlink("/proc", root_ + "/bytecode/blocked");
  auto ok = cache.LoadModule(ctx_, le_, Engine(), "blocked", "/dist/a.js", Bytes("export {}"));
  EXPECT_FALSE(ok.err);
  EXPECT_EQ(Warnings("cannot cache quickjs module bytecode"), 1);
}

TEST_F(BytecodeCacheTest, PruneKeepsOtherEntriesAndDeleteOwner) {
  Cache cache(root_ + "/bytecode");
  auto a = cache.LoadModule(ctx_, le_, Engine(), "plug", "/dist/a.js", Bytes("export const a = 1;"));
  auto b = cache.LoadModule(ctx_, le_, Engine(), "plug", "/dist/b.js", Bytes("export const b = 1;"));
  std::string dir = root_ + "/bytecode/plug/";
  std::ofstream(dir + "notes.txt") << "stray";
  std::ofstream(dir + a.file_name + ".abc.tmp") << "partial";
  ASSERT_FALSE(cache.Prune("plug", {a.file_name}));
  EXPECT_EQ(Files("plug"),
            (std::vector<std::string>{a.file_name, a.file_name + ".abc.tmp", "notes.txt"}));
  ASSERT_FALSE(cache.Prune("plug", {}));
  EXPECT_EQ(Files("plug"), (std::vector<std::string>{a.file_name + ".abc.tmp", "notes.txt"}));
  EXPECT_FALSE(cache.Prune("nobody", {}));
  EXPECT_FALSE(cache.DeleteOwner("nobody"));
  EXPECT_FALSE(cache.DeleteOwner("plug"));
  EXPECT_FALSE(stdfs::exists(dir));
  EXPECT_TRUE(stdfs::exists(root_ + "/bytecode"));
  (void)b;
}

// An owner names one directory below the root: a plugin id that would reach the root itself or
// leave it is refused before anything is removed.
TEST_F(BytecodeCacheTest, OwnersThatLeaveTheirDirectoryAreRefused) {
  Cache cache(root_ + "/bytecode/inner");
  stdfs::create_directories(root_ + "/bytecode/inner");
  std::ofstream(root_ + "/bytecode/keep") << "x";
  for (std::string owner : {std::string(""), std::string("."), std::string(".."),
                            std::string("../inner"), std::string("a/b"), std::string("a\\b"),
                            std::string("a\0b", 3)}) {
    EXPECT_TRUE(cache.DeleteOwner(owner)) << owner;
    EXPECT_TRUE(cache.Prune(owner, {})) << owner;
    EXPECT_TRUE(cache.LoadModule(ctx_, le_, Engine(), owner, "/dist/a.js", Bytes("export {}")).err);
  }
  EXPECT_TRUE(stdfs::exists(root_ + "/bytecode/keep"));
  EXPECT_TRUE(stdfs::exists(root_ + "/bytecode/inner"));
}

TEST_F(BytecodeCacheTest, WriteFileAtomicReplaces) {
  std::string path = root_ + "/f.qbc";
  ASSERT_FALSE(WriteFileAtomic(path, Bytes("one")));
  ASSERT_FALSE(WriteFileAtomic(path, Bytes("two!")));
  EXPECT_EQ(stdfs::file_size(path), 4u);
  size_t n = 0;
  for (auto& e : stdfs::directory_iterator(root_)) n += e.path().string().ends_with(".tmp");
  EXPECT_EQ(n, 0u);
  EXPECT_TRUE(WriteFileAtomic(root_ + "/missing/f.qbc", Bytes("x")));
}

}  // namespace
}  // namespace kiln::util::qjsbytecode
