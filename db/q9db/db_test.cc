#include "db/q9db/db.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

#include "db/kvtx/kvtxtest/contract.h"
#include "db/kvtx/runner.h"
#include "db/q9db/memstorage.h"
#include "db/q9db/testutil.h"
#include "db/q9db/tx.h"

namespace db::q9db {
namespace {

using testutil::TempPath;

namespace fs = std::filesystem;
using kvtx::kvtxtest::KvtxContract;

INSTANTIATE_TEST_SUITE_P(Q9db, KvtxContract,
                         testing::Values(kvtx::kvtxtest::Target{
                             "q9db",
                             [] {
                               auto db = DB::Open(TempPath("contract"), Options{});
                               EXPECT_TRUE(db.has_value());
                               return std::shared_ptr<kvtx::Store>(std::move(*db));
                             }}),
                         kvtx::kvtxtest::TargetName);

class DBTest : public testing::Test {
 protected:
  std::unique_ptr<DB> OpenDB(Options o = {}) {
    auto db = DB::Open(path_, std::move(o));
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().Message());
    return db ? std::move(*db) : nullptr;
  }
  void Put(DB& db, std::vector<std::pair<std::string, std::optional<std::string>>> kvs,
           bool optimistic = false) {
    auto c = optimistic ? kvtx::WithOptimistic(ctx_) : ctx_;
    auto tx = db.NewTransaction(c, true);
    ASSERT_TRUE(tx);
    for (auto& [k, v] : kvs) {
      ASSERT_EQ(v ? (*tx)->Set(ctx_, k, *v) : (*tx)->Delete(ctx_, k), nullptr);
    }
    ASSERT_EQ((*tx)->Commit(ctx_), nullptr);
  }
  std::optional<std::string> Read(DB& db, std::string_view k) {
    auto tx = db.NewTransaction(ctx_, false);
    auto v = (*tx)->Get(ctx_, k);
    EXPECT_TRUE(v) << (v ? "" : v.error().Message());
    return v ? *v : std::nullopt;
  }
  void ReadsSeeTheLastWrite(DB& db);
  std::string path_ = TempPath("db");
  Context ctx_ = base::context::Background();
};

// Sets the last four bytes of v so that its CRC-32C becomes want. The checksum is affine in the
// message bits, so the effect of the four bytes is a linear map that Gaussian elimination inverts.
void ForceCrc(std::string& v, uint32_t want) {
  size_t at = v.size() - 4;
  std::memset(v.data() + at, 0, 4);
  uint32_t base = Crc(AsBytes(v));
  // rows[k]: the checksum change of flipping bit k of the four bytes, beside the bit itself.
  std::vector<std::pair<uint32_t, uint32_t>> rows;
  for (int k = 0; k < 32; k++) {
    v[at + k / 8] = char(1 << (k % 8));
    rows.push_back({Crc(AsBytes(v)) ^ base, uint32_t(1) << k});
    v[at + k / 8] = 0;
  }
  uint32_t need = want ^ base, bits = 0;
  for (int b = 31; b >= 0; b--) {
    uint32_t m = uint32_t(1) << b;
    auto pivot = std::find_if(rows.begin(), rows.end(), [&](auto& r) { return r.first & m; });
    ASSERT_NE(pivot, rows.end());
    auto p = *pivot;
    rows.erase(pivot);
    for (auto& r : rows) {
      if (r.first & m) r = {r.first ^ p.first, r.second ^ p.second};
    }
    if (need & m) {
      need ^= p.first;
      bits ^= p.second;
    }
  }
  for (int i = 0; i < 4; i++) v[at + i] = char(bits >> (8 * i));
  ASSERT_EQ(Crc(AsBytes(v)), want);
}

// Values kept in memory after a read are never served for a newer value written where the old one
// lay, even when the two agree in length and checksum: every value here has the same checksum,
// space is freed and reused all along, and each read must see the value last written. The file
// reads values in place, the memory storage through its reads.
TEST_F(DBTest, ReusedValueSpaceNeverServesOldBytes) {
  Options o{.checkpoint_min = 64 << 10, .checkpoint_max = 64 << 10};
  for (bool file : {false, true}) {
    SCOPED_TRACE(file ? "file" : "memory");
    auto opened =
        file ? DB::Open(path_, o)
             : DB::OpenStorage(std::make_unique<MemStorage>(std::make_shared<MemDisk>()), o);
    ASSERT_TRUE(opened);
    ReadsSeeTheLastWrite(**opened);
  }
}

void DBTest::ReadsSeeTheLastWrite(DB& db) {
  for (int i = 0; i < 1500; i++) {
    std::string v(4096, char('a' + i % 26));
    std::memcpy(v.data(), &i, sizeof i);
    ForceCrc(v, 0x12345678);
    std::string key = "k" + std::to_string(i % 3);
    Put(db, {{key, v}});
    ASSERT_TRUE(Read(db, key) == v) << "write " << i;
    auto tx = db.NewTransaction(ctx_, false);
    auto it = (*tx)->Iterate(ctx_, key, true, false);
    ASSERT_TRUE(it->Next());
    auto got = it->Value();
    ASSERT_TRUE(got);
    ASSERT_TRUE(*got == v) << "scan after write " << i;
  }
  ASSERT_EQ(db.Close(), nullptr);
}

TEST_F(DBTest, NewFileLayout) {
  auto db = OpenDB({.inline_max = 5000});
  ASSERT_EQ(db->Close(), nullptr);
  auto f = platform::file::File::Open(path_, true);
  ASSERT_EQ(*f->Size(), 261u * 4096);
  std::vector<uint8_t> file(261 * 4096);
  ASSERT_EQ(f->ReadAt(file, 0).err, nullptr);
  auto h = DecodeHeader(Bytes(file).first(4096));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->inline_max, 1024u) << "InlineMax is clamped to 1024";
  EXPECT_EQ(Bytes(file).subspan(4096, 4096)[0], 0) << "the closed slot is zero again";
  EXPECT_FALSE(DecodeSuperblock(Bytes(file).subspan(8192, 4096)));
  auto sb = DecodeSuperblock(Bytes(file).subspan(12288, 4096));
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->gen, 1u);
  EXPECT_EQ(sb->log_pos, 16384u);
  EXPECT_EQ(sb->log_end, 1064960u);
  EXPECT_EQ(sb->space, (ExtentRef{260 * 4096, 4096, Crc(Bytes(file).subspan(260 * 4096, 4096))}));
  EXPECT_EQ(file[260 * 4096 + 2], 0x85);

  // Another InlineMax does not change an existing header.
  auto again = OpenDB({.inline_max = 10});
  Put(*again, {{"k", std::string(600, 'v')}});
  ASSERT_EQ(again->Close(), nullptr);
  std::vector<uint8_t> rec(64);
  f->ReadAt(rec, 16384);
  Decoder d(Bytes(rec).subspan(17));
  for (int i = 0; i < 5; i++) d.Uvarint();
  EXPECT_EQ(d.ByteString(), "k");
  EXPECT_EQ(d.U8(), 0) << "600 bytes stay inline under the header's 1024";
}

TEST_F(DBTest, CommitsSurviveReopen) {
  auto db = OpenDB();
  std::string big(513, 'B'), huge(100000, 'H');
  Put(*db, {{"a", "1"}, {"b", big}, {"c", huge}, {"d", "4"}});
  Put(*db, {{"a", std::nullopt}, {"b", "short"}, {"e", std::string(512, 'i')}});
  Put(*db, {{"zz", std::nullopt}});  // deletes nothing: no record
  uint64_t seq = db->Seq();
  ASSERT_EQ(db->Close(), nullptr);
  db = OpenDB();
  EXPECT_EQ(db->Seq(), seq);
  EXPECT_EQ(Read(*db, "a"), std::nullopt);
  EXPECT_EQ(Read(*db, "b"), "short");
  EXPECT_EQ(Read(*db, "c"), huge);
  EXPECT_EQ(Read(*db, "e"), std::string(512, 'i'));
  auto tx = db->NewTransaction(ctx_, false);
  EXPECT_EQ(*(*tx)->Size(ctx_), 4u);
  std::vector<std::string> keys;
  auto it = (*tx)->Iterate(ctx_, "", true, true);
  while (it->Next()) keys.emplace_back(it->Key());
  EXPECT_EQ(keys, (std::vector<std::string>{"e", "d", "c", "b"}));
  (*tx)->Discard();
  auto flows = db->Flows();
  ASSERT_EQ(flows.size(), 1u);
  ASSERT_EQ(db->Close(), nullptr);
}

TEST_F(DBTest, LogMovesToANewRunWithAJumpRecord) {
  auto db = OpenDB({.inline_max = 1024});
  // Inline values of 1000 bytes fill the first 1 MiB log run after about a thousand commits
  // (ordered ones: durability is not what this test is about, and a thousand flushes are slow).
  for (int i = 0; i < 1200; i++) {
    auto tx = db->NewTransaction(ctx_, true);
    ASSERT_EQ((*tx)->Set(ctx_, fmt::format("k{:05}", i), std::string(1000, 'x')), nullptr);
    ASSERT_EQ(kvtx::CommitOrdered(ctx_, **tx), nullptr);
  }
  uint64_t seq = db->Seq();
  EXPECT_EQ(seq, 1201u) << "one jump record took a sequence number";
  ASSERT_EQ(db->Close(), nullptr);
  db = OpenDB();
  EXPECT_EQ(db->Seq(), seq);
  EXPECT_EQ(Read(*db, "k01199"), std::string(1000, 'x'));
  Put(*db, {{"after", "reopen"}});
  ASSERT_EQ(db->Close(), nullptr);
  db = OpenDB();
  EXPECT_EQ(Read(*db, "after"), "reopen");
}

TEST_F(DBTest, LimitsAndErrors) {
  auto db = OpenDB();
  auto tx = db->NewTransaction(ctx_, true);
  EXPECT_EQ((*tx)->Set(ctx_, std::string(1024, 'k'), "v"), nullptr);
  EXPECT_EQ((*tx)->Set(ctx_, std::string(1025, 'k'), "v"), ErrKeyTooLarge());
  EXPECT_EQ((*tx)->Delete(ctx_, std::string(1025, 'k')), ErrKeyTooLarge());
  EXPECT_EQ(*(*tx)->Get(ctx_, std::string(2000, 'k')), std::nullopt);
  (*tx)->Discard();
  auto second = DB::Open(path_, Options{});
  ASSERT_FALSE(second);
  EXPECT_TRUE(base::errors::Is(second.error(), ErrOpenInProcess()));
  auto link = path_ + ".link";
  fs::create_symlink(path_, link);
  auto third = DB::Open(link, Options{});
  ASSERT_FALSE(third) << "the same file by another path";
  const auto* oe = base::errors::As<OpenInProcessError>(third.error());
  ASSERT_NE(oe, nullptr);
  ASSERT_EQ(db->Close(), nullptr);
  EXPECT_EQ(oe->Wait(ctx_), nullptr);
  EXPECT_EQ(db->NewTransaction(ctx_, false).error(), ErrClosed());
  EXPECT_EQ(db->WaitSeq(ctx_, 100), ErrClosed());

  auto ro = DB::Open(TempPath("empty"), Options{.read_only = true});
  EXPECT_FALSE(ro);
  db = OpenDB();
  Put(*db, {{"x", "1"}});
  ASSERT_EQ(db->Close(), nullptr);
  auto r = DB::Open(path_, Options{.read_only = true});
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)->NewTransaction(ctx_, true).error(), ErrReadOnlyDB());
  EXPECT_EQ(Read(**r, "x"), "1");
  EXPECT_EQ((*r)->slot(), -1);
}

TEST_F(DBTest, DurableCommitsShareFlushesAndOrderedOnesWaitForTheDeadline) {
  auto db = OpenDB();
  uint64_t before = db->Flushes();
  Put(*db, {{"a", "1"}});
  EXPECT_EQ(db->Flushes(), before + 1);
  EXPECT_EQ(db->Sync(ctx_), nullptr);
  EXPECT_EQ(db->Flushes(), before + 1) << "already durable";
  auto tx = db->NewTransaction(ctx_, true);
  (*tx)->Set(ctx_, "b", "2");
  auto* otx = dynamic_cast<kvtx::OrderedCommitTx*>(tx->get());
  ASSERT_EQ(otx->CommitOrdered(ctx_), nullptr);
  // Only the deadline flushes it, however long it takes this machine to get there.
  EXPECT_EQ(db->WaitDurable(ctx_), nullptr) << "the deadline flush makes it durable";
  EXPECT_EQ(db->Flushes(), before + 2);
  ASSERT_EQ(db->Close(), nullptr);
}

TEST_F(DBTest, OptimisticConflictsAndAtCommit) {
  auto db = OpenDB();
  Put(*db, {{"k", "0"}, {"p/1", "x"}});
  auto opt = kvtx::WithOptimistic(ctx_);
  struct Case {
    const char* name;
    std::function<void(kvtx::Tx&)> read;
    std::string later;
    bool conflict;
  };
  Case cases[] = {
      {"read key changed", [&](kvtx::Tx& t) { (void)t.Get(ctx_, "k"); }, "k", true},
      {"absent key set", [&](kvtx::Tx& t) { (void)t.Get(ctx_, "new"); }, "new", true},
      {"prefix touched",
       [&](kvtx::Tx& t) { t.ScanPrefixKeys(ctx_, "p/", [](std::string_view) { return Error(); }); },
       "p/2", true},
      {"size", [&](kvtx::Tx& t) { (void)t.Size(ctx_); }, "zzz", true},
      {"blind write", [&](kvtx::Tx&) {}, "k", false},
      {"other key", [&](kvtx::Tx& t) { (void)t.Get(ctx_, "k"); }, "other", false},
  };
  for (const Case& c : cases) {
    auto tx = db->NewTransaction(opt, true);
    ASSERT_TRUE(tx);
    c.read(**tx);
    (*tx)->Set(ctx_, "out", c.name);
    Put(*db, {{c.later, c.name}});
    Error e = (*tx)->Commit(ctx_);
    EXPECT_EQ(e == kvtx::ErrConflict(), c.conflict) << c.name << ": " << e.Message();
  }
  auto tx = db->NewTransaction(opt, true);
  (*tx)->Set(ctx_, "a", "1");
  bool saw = false;
  auto* ac = dynamic_cast<kvtx::AtCommitTxOps*>(tx->get());
  ac->AtCommit(ctx_, [&](const Context& c, kvtx::Tx& t) {
    saw = t.Get(c, "out").value() == std::optional<std::string>("other key");
    return t.Set(c, "b", "2");
  });
  ASSERT_EQ((*tx)->Commit(ctx_), nullptr);
  EXPECT_TRUE(saw);
  EXPECT_EQ(Read(*db, "b"), "2");
  ASSERT_EQ(db->Close(), nullptr);
}

}  // namespace
}  // namespace db::q9db
