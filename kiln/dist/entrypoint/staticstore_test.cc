#include "kiln/dist/entrypoint/staticstore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>

#include "bus/bus/exec.h"
#include "bus/bus/inmem/inmem.h"
#include "bus/directive/controller/controller.h"
#include "db/block/blockref.h"
#include "db/block/store/store.h"
#include "db/dex/dex.h"
#include "tabvat/testing/testing.h"

namespace kiln::dist::entrypoint {
namespace {

using base::context::Background;
using db::block::BlockRef;
namespace fs = std::filesystem;

std::string BlockKey(const BlockRef& ref) { return "h/b/" + db::block::MarshalKey(&ref); }

// Counts the files it opens and closes, over files in memory.
class CountingFS final : public AssetFS {
 public:
  explicit CountingFS(std::map<std::string, std::string_view, std::less<>> files)
      : inner_(std::move(files)) {}
  Result<std::unique_ptr<AssetFile>> Open(std::string_view name) const override {
    auto f = inner_.Open(name);
    if (!f) return f;
    ++opens;
    return std::make_unique<Counted>(std::move(*f), this);
  }
  mutable std::atomic<int> opens{0}, closes{0};

 private:
  struct Counted final : AssetFile {
    Counted(std::unique_ptr<AssetFile> f, const CountingFS* fs) : f(std::move(f)), fs(fs) {}
    base::conn::IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
      return f->ReadAt(buf, off);
    }
    Result<uint64_t> Size() const override { return f->Size(); }
    Error Close() override {
      ++fs->closes;
      return f->Close();
    }
    std::unique_ptr<AssetFile> f;
    const CountingFS* fs;
  };
  MemoryAssetFS inner_;
};

struct AssetFixture {
  BlockRef root = *db::block::BuildBlockRef("root block", nullptr);
  BlockRef other = *db::block::BuildBlockRef("other block", nullptr);
  BlockRef missing = *db::block::BuildBlockRef("missing", nullptr);
  std::string file;
  AssetFixture() {
    std::vector<std::pair<std::string, std::string>> kvs = {{BlockKey(root), "root block"},
                                                            {BlockKey(other), "other block"}};
    std::sort(kvs.begin(), kvs.end());
    file = ::tabvat::testing::BuildFile(kvs);
  }
};

TEST(StaticBlockStore, ReaderBuilderChecksTheRoot) {
  AssetFixture a;
  BlockRef no_digest = a.root;
  no_digest.hash->hash.clear();
  BlockRef unknown_type = a.root;
  unknown_type.hash->hash_type = net::hash::HashType_UNKNOWN;
  struct Case {
    const char* name;
    std::optional<BlockRef> root;
    std::string want_err;
  };
  const Case cases[] = {
      {"present", a.root, ""},
      {"absent", std::nullopt, ""},
      {"empty digest", no_digest, ""},
      {"hash type 0", unknown_type, ""},
      {"missing", a.missing, db::block::MarshalString(&a.missing) + ": block not found"},
  };
  for (const Case& c : cases) {
    auto fsys = std::make_shared<CountingFS>(
        std::map<std::string, std::string_view, std::less<>>{{"assets.tabvat", a.file}});
    ReaderBuilder build = NewStaticBlockStoreReaderBuilder(fsys, c.root);
    auto [reader, release, err] = build(Background(), nullptr);
    if (c.want_err.empty()) {
      ASSERT_FALSE(err) << c.name << ": " << err.Message();
      ASSERT_NE(reader, nullptr);
      EXPECT_EQ(fsys->closes.load(), 0) << c.name;
      release();
    } else {
      EXPECT_EQ(err.Message(), c.want_err) << c.name;
      EXPECT_TRUE(base::errors::Is(err, db::block::ErrNotFound));
    }
    EXPECT_EQ(fsys->opens.load(), 1) << c.name;
    EXPECT_EQ(fsys->closes.load(), 1) << c.name;
  }
  // Not a sorted key-value file, and no file at all.
  auto junk = std::make_shared<MemoryAssetFS>(
      std::map<std::string, std::string_view, std::less<>>{{"assets.tabvat", "junk"}});
  EXPECT_TRUE(std::get<2>(NewStaticBlockStoreReaderBuilder(junk, a.root)(Background(), nullptr)));
  auto empty =
      std::make_shared<MemoryAssetFS>(std::map<std::string, std::string_view, std::less<>>{});
  Error none = std::get<2>(NewStaticBlockStoreReaderBuilder(empty, a.root)(Background(), nullptr));
  EXPECT_TRUE(base::errors::Is(none, ErrAssetNotExist())) << none.Message();
}

TEST(StaticBlockStore, NativeAssetsFallBackBesideTheExecutable) {
  fs::path dir =
      fs::temp_directory_path() / ("native-assets-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir / "bin");
  fs::create_directories(dir / "links");
  std::ofstream(dir / "bin" / "program") << "exe";
  std::ofstream(dir / "bin" / "assets.tabvat") << "beside";
  fs::create_symlink(dir / "bin" / "program", dir / "links" / "program");
  auto exe = [&]() -> Result<std::string> { return (dir / "links" / "program").string(); };

  auto read = [](const AssetFS& f, std::string_view name) {
    auto data = ReadAsset(f, name, 1 << 20);
    return data ? *data : "error: " + data.error().Message();
  };
  auto bare = std::make_shared<MemoryAssetFS>(
      std::map<std::string, std::string_view, std::less<>>{{"config-set.bin", "cfg"}});
  NativeAssetFS native(bare, exe);
  EXPECT_EQ(read(native, "assets.tabvat"), "beside");
  EXPECT_EQ(read(native, "config-set.bin"), "cfg");
  // Other names never fall back.
  std::ofstream(dir / "bin" / "other.bin") << "x";
  EXPECT_TRUE(read(native, "other.bin").starts_with("error: "));

  auto embedded = std::make_shared<MemoryAssetFS>(
      std::map<std::string, std::string_view, std::less<>>{{"assets.tabvat", "embedded"}});
  EXPECT_EQ(read(NativeAssetFS(embedded, exe), "assets.tabvat"), "embedded");

  NativeAssetFS no_exe(bare, []() -> Result<std::string> {
    return base::errors::Fail(base::errors::New("no executable path"));
  });
  EXPECT_EQ(read(no_exe, "assets.tabvat"), "error: no executable path");

  fs::remove(dir / "bin" / "assets.tabvat");
  auto gone = native.Open("assets.tabvat");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::errors::Is(gone.error(), ErrAssetNotExist())) << gone.error().Message();
  fs::remove_all(dir);
}

TEST(StaticBlockStore, ServesBlocksOnTheBus) {
  AssetFixture a;
  auto fsys = std::make_shared<CountingFS>(
      std::map<std::string, std::string_view, std::less<>>{{"assets.tabvat", a.file}});
  auto b =
      bus::bus::inmem::NewBusWithLogger(bus::directive::controller::NewController(Background()));
  auto ctrl = std::make_shared<StaticBlockStore>(
      base::log::Logger(), b, "entrypoint", StaticKeyLayout(), std::vector<std::string>{"dist/x"},
      NewStaticBlockStoreReaderBuilder(fsys, a.root));
  EXPECT_EQ(ctrl->GetControllerInfo().id, "entrypoint/static");
  auto [ctx, cancel] = base::context::WithCancel(Background());
  ASSERT_TRUE(b->AddController(ctx, ctrl, nullptr));

  auto found =
      db::block::store::ExLookupFirstBlockStore(Background(), *b, "entrypoint", false, nullptr);
  ASSERT_TRUE(found) << found.error().Message();
  ASSERT_NE(found->store, nullptr);
  EXPECT_EQ(found->store->GetID(), "entrypoint");
  auto got = found->store->GetBlock(Background(), a.other);
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, "other block");
  auto put = found->store->PutBlock(Background(), "new", nullptr);
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().Message(), "block store is read-only");
  EXPECT_EQ(found->store->RmBlock(Background(), a.root).Message(), "block store is read-only");
  found->reference->Release();
  EXPECT_EQ(fsys->opens.load(), 1);

  auto net = bus::bus::ExecWaitValue<db::dex::LookupBlockFromNetworkValuePtr>(
      Background(), *b, db::dex::NewLookupBlockFromNetwork("dist/x", a.missing),
      bus::bus::ReturnWhenIdle(), nullptr, nullptr);
  ASSERT_TRUE(net) << net.error().Message();
  EXPECT_EQ(net->value, nullptr);
  if (net->reference) net->reference->Release();

  cancel();
  (void)b->Close();
}

}  // namespace
}  // namespace kiln::dist::entrypoint
