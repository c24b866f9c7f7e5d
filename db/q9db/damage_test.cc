// Files whose checksums are right but whose contents lie, crafted here from a real file: each is
// refused with the damage error, without a crash, a huge allocation or a changed answer.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>

#include "db/q9db/db.h"
#include "db/q9db/memstorage.h"
#include "db/q9db/space.h"
#include "db/q9db/testutil.h"

namespace db::q9db {
namespace {

using testutil::Bg;

Superblock Super(const std::string& img) {
  return *ChooseSuperblock(AsBytes(std::string_view(img).substr(2 * kPageSize, 2 * kPageSize)));
}

void PutSuper(std::string& img, const Superblock& sb) {
  std::string page = sb.Encode();
  std::memcpy(img.data() + PageOff(sb.Page()), page.data(), kPageSize);
}

// Walks the log from the current superblock; each record is handed to f with its offset, and
// when f returns true it is encoded again in place (with its length unchanged), the chain
// resealed from there on.
void Relog(std::string& img, const std::function<bool(Record&, uint64_t)>& f) {
  Superblock sb = Super(img);
  uint64_t pos = sb.log_pos, end = sb.log_end, seq = sb.seq + 1;
  uint32_t was = sb.log_crc, now = sb.log_crc;
  bool resealing = false;
  for (;;) {
    if (pos + kHeaderLen > img.size()) return;
    Bytes w = AsBytes(std::string_view(img).substr(pos, std::min(end, img.size()) - pos));
    auto r = DecodeRecord(w, seq, was);
    if (!r) return;
    was = r->crc;
    resealing |= f(*r, pos);
    if (resealing) {
      uint32_t size = r->size;
      std::string b = r->Encode(now);
      ASSERT_EQ(b.size(), size);
      std::memcpy(img.data() + pos, b.data(), b.size());
    }
    now = r->crc;
    pos += r->size;
    if (r->kind == kJump) pos = PageOff(r->next.start), end = PageOff(r->next.End());
    seq++;
  }
}

bool HasKey(const Record& r, std::string_view key) {
  return std::any_of(r.ops.begin(), r.ops.end(), [&](const Op& op) { return op.key == key; });
}

// The files live on a disk in memory: the same engine, without the cost of flushing a real file.
class DamageTest : public testing::Test {
 protected:
  std::unique_ptr<DB> Open(bool read_only = false) {
    auto db = TryOpen(read_only);
    EXPECT_TRUE(db) << db.error().Message();
    return db ? std::move(*db) : nullptr;
  }
  Result<std::unique_ptr<DB>> TryOpen(bool read_only = false) {
    Options o;
    o.relocate_budget = -1;
    o.read_only = read_only;
    return DB::OpenStorage(std::make_unique<MemStorage>(disk_), o);
  }
  // What a closed database left on the disk, and a disk holding img.
  std::string Image() {
    std::mt19937_64 rng(1);
    return disk_->Image(rng, false);
  }
  void SetImage(std::string img) { disk_ = std::make_shared<MemDisk>(std::move(img)); }
  // A durable commit of each pair in turn.
  void Put(DB& db, std::vector<std::pair<std::string, std::string>> kvs) {
    for (auto& [k, v] : kvs) {
      auto tx = db.NewTransaction(Bg(), true);
      ASSERT_TRUE(tx);
      ASSERT_EQ((*tx)->Set(Bg(), k, v), nullptr);
      ASSERT_EQ((*tx)->Commit(Bg()), nullptr);
    }
  }
  Error Commit(DB& db, std::string_view k) {
    auto tx = db.NewTransaction(Bg(), true);
    if (!tx) return tx.error();
    if (Error e = (*tx)->Set(Bg(), k, "v")) return e;
    return (*tx)->Commit(Bg());
  }
  Result<std::optional<std::string>> Read(DB& db, std::string_view k) {
    auto tx = db.NewTransaction(Bg(), false);
    if (!tx) return base::errors::Fail(tx.error());
    return (*tx)->Get(Bg(), k);
  }

  std::shared_ptr<MemDisk> disk_ = std::make_shared<MemDisk>();
};

// Extent offsets and lengths in the log are held against the file's size before they size
// anything: a map replay that would grow its tables to the offset, a read that would allocate
// the length.
TEST_F(DamageTest, ExtentsBeyondTheFileAreDamage) {
  {
    auto db = Open();
    Put(*db, {{"big", std::string(3000, 'b')}, {"small", "s"}});
    ASSERT_EQ(db->Close(), nullptr);
  }
  const std::string base = Image();
  struct Case {
    const char* name;
    uint64_t off;  // 0: keep
    uint32_t n;
    bool replay;  // the map's replay must refuse it too
  };
  Case cases[] = {{"offset 2^63", uint64_t{1} << 63, 3000, true},
                  {"length 2 GiB", 0, 0x80000000u, false},
                  {"length 4 GiB", 0, 0xFFFFFFFFu, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string img = base;
    // The record stays trusted at open: a later record marks it durable.
    Relog(img, [&](Record& r, uint64_t) {
      if (!HasKey(r, "big")) return false;
      for (Op& op : r.ops) {
        if (c.off) op.val.ref.off = c.off;
        op.val.ref.n = c.n;
      }
      return true;
    });
    SetImage(img);
    // Only the replay case writes: a writer's replay of a long extent walks its pages.
    auto db = Open(!c.replay);
    ASSERT_TRUE(db);
    auto v = Read(*db, "big");
    ASSERT_FALSE(v);
    EXPECT_TRUE(base::errors::Is(v.error(), ErrChecksum())) << v.error().Message();
    EXPECT_EQ(*Read(*db, "small"), "s");
    if (c.replay) {
      Error e = Commit(*db, "next");
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e.Message(),
                "log record 1 names space outside the file: q9fern database checksum mismatch");
    }
    db->Close();
  }
}

// A free-space map whose checksum is right but which gives away pages in use, or which claims
// to account for commits the log does not hold, is refused before the writer places anything.
TEST_F(DamageTest, SpaceMapGivingAwayUsedPagesIsRefused) {
  uint64_t chunk = 0;
  {
    auto db = Open();
    Put(*db, {{"a", "1"}, {"b", std::string(3000, 'b')}});
    ASSERT_EQ(db->Checkpoint(Bg()), nullptr);
    Put(*db, {{"c", "3"}});
    ASSERT_EQ(db->Close(), nullptr);
  }
  const std::string base = Image();
  const Superblock sb0 = Super(base);
  ASSERT_NE(sb0.root, 0u);
  chunk = sb0.log_pos / kPageSize;
  // The map record of base, changed by f and written back with its checksum.
  auto remap = [&](const std::function<void(Space&)>& f) {
    std::string img = base;
    Superblock sb = sb0;
    auto sp =
        Space::Decode(AsBytes(std::string_view(img).substr(sb.space.off, sb.space.n)), 1 << 20);
    EXPECT_TRUE(sp);
    f(*sp);
    std::string rec = sp->Encode();
    EXPECT_LE(rec.size(), sb.space.n);
    rec.resize(sb.space.n, '\0');
    std::memcpy(img.data() + sb.space.off, rec.data(), rec.size());
    sb.space.crc = Crc(AsBytes(rec));
    PutSuper(img, sb);
    return img;
  };
  const std::string runs =
      "space map runs overlap each other or the fixed pages: q9fern database checksum mismatch";
  struct Case {
    const char* name;
    std::string img;
    std::string want;
  };
  Superblock ahead = sb0;
  ahead.space_seq = 1000;
  std::string raised = base;
  PutSuper(raised, ahead);
  Case cases[] = {
      {"free run over the fixed pages", remap([](Space& s) {
         s.GiveBack({1, 600});
       }),
       runs},
      {"free run over the log", remap([&](Space& s) {
         s.GiveBack({chunk, 1});
       }),
       runs},
      {"free run over the tree's root", remap([&](Space& s) {
         s.GiveBack({sb0.root, 1});
       }),
       fmt::format("space map gives away page {} of the tree: q9fern database checksum mismatch",
                   sb0.root)},
      {"spaceSeq beyond the log", raised,
       "space map accounts for commit 1000 beyond the log's last 3: q9fern database checksum "
       "mismatch"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetImage(c.img);
    auto db = Open();
    ASSERT_TRUE(db);
    Error e = Commit(*db, "d");
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e.Message(), c.want);
    EXPECT_EQ(*Read(*db, "a"), "1");
    db->Close();
    EXPECT_TRUE(Image().substr(2 * kPageSize, 2 * kPageSize) ==
                c.img.substr(2 * kPageSize, 2 * kPageSize))
        << "the superblocks were written over";
  }
}

// One flipped bit in a record that later records continue the chain from is damage: a writable
// open refuses the file instead of cutting away the commits after it, and a read-only open reads
// what comes before. The same bit in the last record is a torn tail, cut as before.
TEST_F(DamageTest, AFlippedBitInsideTheLogIsNotATornTail) {
  {
    auto db = Open();
    Put(*db, {{"k1", "1"}, {"k2", "2"}, {"k3", "3"}});
    ASSERT_EQ(db->Close(), nullptr);
  }
  const std::string base = Image();
  for (std::string key : {"k2", "k3"}) {
    SCOPED_TRACE(key);
    std::string img = base;
    uint64_t seq = 0;
    Relog(img, [&](Record& r, uint64_t pos) {
      if (HasKey(r, key)) {
        seq = r.seq;
        img[pos + r.size - 2] ^= 0x10;
      }
      return false;
    });
    ASSERT_NE(seq, 0u);
    SetImage(img);
    if (key == "k3") {
      auto db = Open();
      ASSERT_TRUE(db);
      EXPECT_EQ(*Read(*db, "k2"), "2");
      EXPECT_EQ(*Read(*db, "k3"), std::nullopt);
      db->Close();
      continue;
    }
    auto db = TryOpen();
    ASSERT_FALSE(db);
    EXPECT_EQ(db.error().Message(),
              fmt::format("log record {} is damaged but later records follow it; the file can "
                          "only be opened read-only: q9fern database checksum mismatch",
                          seq));
    EXPECT_TRUE(Image().substr(2 * kPageSize) == img.substr(2 * kPageSize))
        << "only the reader slot was written";
    auto ro = Open(true);
    ASSERT_TRUE(ro);
    EXPECT_EQ(*Read(*ro, "k1"), "1");
    EXPECT_EQ(*Read(*ro, "k2"), std::nullopt);
    ro->Close();
  }
}

}  // namespace
}  // namespace db::q9db
