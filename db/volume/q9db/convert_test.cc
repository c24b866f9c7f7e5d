#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>

#include "db/q9db/db.h"
#include "db/volume/q9db/legacy.h"
#include "db/volume/q9db/q9db.h"
#include "db/volume/q9db/testutil.h"
#include "util/fnv/fnv.h"

namespace db::volume::q9db {
namespace {

using testutil::Quiet;
using testutil::TempPath;

namespace fs = std::filesystem;
using base::context::Background;
using Pairs = std::map<std::string, std::string>;

constexpr uint32_t kPage = 4096;

void Put16(std::string& b, size_t at, uint16_t v) {
  for (int i = 0; i < 2; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void Put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}
void Put64(std::string& b, size_t at, uint64_t v) {
  for (int i = 0; i < 8; ++i) b[at + i] = static_cast<char>(v >> (8 * i));
}

// A page of (flags, key, value) elements; branch pages carry child page ids as values.
std::string TreePage(uint64_t id, uint16_t kind,
                     const std::vector<std::tuple<uint32_t, std::string, std::string>>& elems) {
  size_t data = 16 + elems.size() * 16;
  size_t need = data;
  for (const auto& [f, k, v] : elems) need += k.size() + (kind == 0x01 ? 0 : v.size());
  size_t pages = (need + kPage - 1) / kPage;
  std::string p(pages * kPage, '\0');
  Put64(p, 0, id);
  Put16(p, 8, kind);
  Put16(p, 10, static_cast<uint16_t>(elems.size()));
  Put32(p, 12, static_cast<uint32_t>(pages - 1));
  for (size_t i = 0; i < elems.size(); ++i) {
    const auto& [f, k, v] = elems[i];
    size_t at = 16 + i * 16;
    if (kind == 0x01) {
      Put32(p, at, static_cast<uint32_t>(data - at));
      Put32(p, at + 4, static_cast<uint32_t>(k.size()));
      Put64(p, at + 8, std::stoull(v));
      p.replace(data, k.size(), k);
      data += k.size();
    } else {
      Put32(p, at, f);
      Put32(p, at + 4, static_cast<uint32_t>(data - at));
      Put32(p, at + 8, static_cast<uint32_t>(k.size()));
      Put32(p, at + 12, static_cast<uint32_t>(v.size()));
      p.replace(data, k.size(), k);
      p.replace(data + k.size(), v.size(), v);
      data += k.size() + v.size();
    }
  }
  return p;
}

// Writes a file of the older format: two meta pages, a free list, the root bucket and, unless
// bucket is false, the bucket "mirel" holding pairs in leaves of per_leaf pairs under a branch.
void WriteLegacyFile(const std::string& path, const Pairs& pairs, bool bucket = true,
                     size_t per_leaf = 50) {
  std::vector<std::string> pages(4);
  std::vector<std::vector<std::tuple<uint32_t, std::string, std::string>>> leaves(1);
  for (const auto& [k, v] : pairs) {
    if (leaves.back().size() == per_leaf) leaves.emplace_back();
    leaves.back().emplace_back(0, k, v);
  }
  uint64_t next = 5;
  std::vector<std::tuple<uint32_t, std::string, std::string>> branch;
  std::vector<std::string> leaf_pages;
  for (const auto& l : leaves) {
    std::string page = TreePage(next, 0x02, l);
    branch.emplace_back(0, l.empty() ? std::string() : std::get<1>(l.front()),
                        std::to_string(next));
    next += page.size() / kPage;
    leaf_pages.push_back(std::move(page));
  }
  std::string header(16, '\0');
  Put64(header, 0, 4);  // the bucket's root page
  pages[3] = TreePage(
      3, 0x02,
      bucket ? std::vector<std::tuple<uint32_t, std::string, std::string>>{{1, "mirel", header}}
             : std::vector<std::tuple<uint32_t, std::string, std::string>>{});
  std::string freelist(kPage, '\0');
  Put64(freelist, 0, 2);
  Put16(freelist, 8, 0x10);
  pages[2] = freelist;
  for (int m = 0; m < 2; ++m) {
    std::string meta(kPage, '\0');
    Put64(meta, 0, static_cast<uint64_t>(m));
    Put16(meta, 8, 0x04);
    Put32(meta, 16, 0xED0CDAED);
    Put32(meta, 20, 2);
    Put32(meta, 24, kPage);
    Put64(meta, 32, 3);  // root bucket page
    Put64(meta, 48, 2);  // free list page
    Put64(meta, 56, next);
    Put64(meta, 64, static_cast<uint64_t>(10 + m));
    Put64(meta, 72, util::fnv::Hash64(std::string_view(meta).substr(16, 56)));
    pages[m] = meta;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  for (const auto& p : pages) out << p;
  out << TreePage(4, 0x01, branch);
  for (const auto& p : leaf_pages) out << p;
}

Pairs ReadAll(const std::string& path) {
  Pairs out;
  auto db = db::q9db::DB::Open(path, {});
  EXPECT_TRUE(db) << db.error().Message();
  auto tx = (*db)->NewTransaction(Background(), false);
  EXPECT_FALSE((*tx)->ScanPrefix(Background(), "", [&](std::string_view k, std::string_view v) {
    out.emplace(k, v);
    return Error();
  }));
  (*tx)->Discard();
  EXPECT_FALSE((*db)->Close());
  return out;
}

Pairs SomePairs(int n) {
  Pairs p;
  for (int i = 0; i < n; ++i) {
    p["h/b/key" + std::to_string(i)] =
        std::string(static_cast<size_t>(i % 13) * 97, 'v') + std::to_string(i);
  }
  p["h/format"] = "6";
  return p;
}

TEST(Convert, RecognisesTheOlderFormat) {
  struct Case {
    std::string bytes;
    bool legacy;
  };
  std::string magic(20, '\0');
  magic[16] = '\xED';
  magic[17] = '\xDA';
  magic[18] = '\x0C';
  magic[19] = '\xED';
  const Case cases[] = {
      {"", false}, {std::string(19, '\xED'), false}, {magic, true}, {std::string(64, 'x'), false}};
  for (const auto& c : cases) {
    std::string path = TempPath("magic");
    std::ofstream(path, std::ios::binary) << c.bytes;
    auto got = IsLegacyFile(path);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.legacy);
  }
  EXPECT_FALSE(*IsLegacyFile(TempPath("missing")));
  // A file with the magic but no valid meta page is left to the database's open.
  std::string bad = TempPath("bad");
  std::ofstream(bad, std::ios::binary) << magic << std::string(9000, '\0');
  std::ofstream(bad + "-lock") << "";
  EXPECT_FALSE(ConvertLegacy(Background(), Quiet(), bad));
  EXPECT_FALSE(fs::exists(bad + "-lock"));
  EXPECT_TRUE(fs::exists(bad));
}

TEST(Convert, CopiesTheBucketAndReplacesTheFile) {
  struct Case {
    const char* name;
    int pairs;
    bool bucket;
  };
  for (const auto& c :
       {Case{"many leaves", 400, true}, Case{"one key", 0, true}, Case{"no bucket", 30, false}}) {
    SCOPED_TRACE(c.name);
    std::string path = TempPath("convert");
    Pairs want = c.pairs > 0 ? SomePairs(c.pairs) : Pairs{{"only", "one"}};
    WriteLegacyFile(path, want, c.bucket);
    std::ofstream(path + "-lock") << "";
    std::ofstream(path + ".converting") << "left over from a crash";
    ASSERT_FALSE(ConvertLegacy(Background(), Quiet(), path));
    EXPECT_FALSE(*IsLegacyFile(path));
    EXPECT_FALSE(fs::exists(path + ".converting"));
    EXPECT_FALSE(fs::exists(path + "-lock"));
    EXPECT_EQ(ReadAll(path), c.bucket ? want : Pairs{});
  }
}

TEST(Convert, FailedChecksAndCrashesLeaveTheOlderFile) {
  std::string path = TempPath("faults");
  Pairs want = SomePairs(120);
  WriteLegacyFile(path, want);
  // A damaged tree whose branch names itself ends with an error, not a walk without end.
  std::string cyclic = TempPath("cycle");
  WriteLegacyFile(cyclic, want);
  {
    std::fstream f(cyclic, std::ios::binary | std::ios::in | std::ios::out);
    f.seekp(4 * kPage + 16 + 8);
    const char self[8] = {4, 0, 0, 0, 0, 0, 0, 0};
    f.write(self, 8);
  }
  Error cyc = ConvertLegacy(Background(), Quiet(), cyclic);
  ASSERT_TRUE(cyc);
  EXPECT_EQ(cyc.Message(), "older volume tree reads a page more than once");
  EXPECT_TRUE(*IsLegacyFile(cyclic));
  EXPECT_FALSE(fs::exists(cyclic + ".converting"));

  // A copy whose value differs fails the digest proof, and the new file goes.
  ConvertHooks change;
  change.after_copy = [](db::q9db::DB& db) {
    auto tx = db.NewTransaction(Background(), true);
    ASSERT_FALSE((*tx)->Set(Background(), "h/b/key7", "changed"));
    ASSERT_FALSE((*tx)->Commit(Background()));
  };
  Error err = ConvertLegacyWith(Background(), Quiet(), path, change);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "converted volume holds 121 keys that do not match the 121 bolt keys");
  EXPECT_TRUE(*IsLegacyFile(path));
  EXPECT_FALSE(fs::exists(path + ".converting"));

  // A crash between the copy and the rename leaves both files; the next attempt starts over.
  ConvertHooks crash;
  crash.before_rename = [] { return base::errors::New("crashed"); };
  EXPECT_EQ(ConvertLegacyWith(Background(), Quiet(), path, crash).Message(), "crashed");
  EXPECT_TRUE(*IsLegacyFile(path));
  EXPECT_TRUE(fs::exists(path + ".converting"));

  // The disk volume converts at its construction and opens the result.
  Config conf;
  conf.path = path;
  conf.reserve_bytes = 1;
  auto v = NewVolume(Background(), Quiet(), conf);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_FALSE(fs::exists(path + ".converting"));
  auto acc = (*v)->GetKvtxStore()->NewTransaction(Background(), false);
  ASSERT_TRUE(acc);
  EXPECT_EQ(**(*acc)->Get(Background(), "h/b/key7"), want["h/b/key7"]);
  (*acc)->Discard();
  ASSERT_FALSE((*v)->Close());
}

}  // namespace
}  // namespace db::volume::q9db
