#include "db/block/file/file.h"

#include <gtest/gtest.h>

#include <random>

#include "db/block/memstore.h"

namespace db::block::file {
namespace {

auto Bg() { return base::context::Background(); }

std::string Random(size_t n, uint32_t seed = 1) {
  std::string s(n, '\0');
  std::mt19937 rng(seed);
  for (auto& c : s) c = static_cast<char>('a' + rng() % 26);
  return s;
}

struct Fixture {
  std::shared_ptr<MemStore> store = std::make_shared<MemStore>();
  TxPtr tx;
  Cursor at;
  std::unique_ptr<Handle> h;

  Fixture() { Reopen(nullptr); }
  void Reopen(RefPtr ref) {
    if (h) h->Close();
    std::tie(tx, at) = NewTransaction(store, nullptr, std::move(ref), nullptr);
    FilePtr f;
    if (at.GetRef()) f = std::dynamic_pointer_cast<FileBlock>(*at.Unmarshal(Bg(), NewFileBlock()));
    h = NewHandle(Bg(), at, f);
  }
  // Commits and opens the stored file again, so reads come from the store.
  void Commit() {
    auto w = tx->Write(Bg(), false);
    ASSERT_FALSE(w.err) << w.err.Message();
    Reopen(w.ref);
  }
  Writer W() { return Writer(h.get(), nullptr); }
  std::string ReadAll() {
    EXPECT_TRUE(h->Seek(0, 0));
    std::string out;
    std::vector<uint8_t> buf(3000);
    for (;;) {
      auto [n, err] = h->Read(buf);
      out.append(reinterpret_cast<char*>(buf.data()), n);
      if (err == ErrEOF) break;
      EXPECT_FALSE(err) << err.Message();
      if (err) break;
    }
    return out;
  }
  File Rec() const { return h->Root()->Record(); }
};

TEST(Handle, ZerosRootAndRanges) {
  Fixture f;
  f.h->Root()->rec.total_size = 10;
  EXPECT_EQ(f.ReadAll(), std::string(10, '\0'));

  Fixture g;
  g.h->Root()->root = std::make_shared<blob::BlobBlock>();
  g.h->Root()->root->rec.total_size = 3;
  g.h->Root()->root->rec.raw_data = "abc";
  g.h->Root()->rec.total_size = 5;
  EXPECT_EQ(g.ReadAll(), std::string("abc\0\0", 5));
  std::vector<uint8_t> none;
  EXPECT_EQ(g.h->Read(none).second, nullptr);
  EXPECT_EQ(*g.h->Seek(-3, 2), 2u);
  EXPECT_EQ(g.h->Seek(-9, 2).error().Message(), "seek to before start of file");
  EXPECT_EQ(*g.h->Seek(4, 7), 4u);
  g.h->Close();
  std::vector<uint8_t> buf(2);
  EXPECT_EQ(g.h->Read(buf).second, base::context::Canceled());
}

// Positions are checked before they are added: a seek past the signed 64-bit range fails and
// leaves the position where it was.
TEST(Handle, SeekBeyondTheRangeFails) {
  Fixture f;
  Writer w = f.W();
  ASSERT_FALSE(w.WriteFrom(0, 10, blob::BytesReader("0123456789")));
  f.Commit();
  ASSERT_EQ(*f.h->Seek(4, 0), 4u);
  struct Case {
    int64_t offset;
    int whence;
  };
  for (const Case& c :
       {Case{INT64_MAX, 1}, Case{INT64_MAX - 3, 1}, Case{INT64_MAX, 2}, Case{INT64_MAX - 9, 2}}) {
    SCOPED_TRACE(::testing::Message() << c.offset << " from " << c.whence);
    auto got = f.h->Seek(c.offset, c.whence);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), blob::ErrSeekOverflow);
  }
  std::vector<uint8_t> buf(3);
  ASSERT_EQ(f.h->Read(buf).first, 3u);
  EXPECT_EQ(std::string(buf.begin(), buf.end()), "456");
  // The edges themselves are positions.
  EXPECT_EQ(*f.h->Seek(INT64_MAX - 7, 1), uint64_t{INT64_MAX});
  EXPECT_EQ(*f.h->Seek(INT64_MAX - 10, 2), uint64_t{INT64_MAX});
  EXPECT_EQ(f.h->Seek(INT64_MIN, 1).error().Message(), "seek to before start of file");
}

TEST(Handle, NewestRangeWins) {
  for (bool newer_inside : {true, false}) {
    Fixture f;
    Writer w = f.W();
    ASSERT_FALSE(w.WriteFrom(0, 5000, blob::BytesReader(std::string(5000, 'A'))));
    ASSERT_FALSE(w.WriteFrom(2, 3, blob::BytesReader("bbb")));
    if (!newer_inside) {
      // Make the outer range the newest: the inner one is hidden.
      ASSERT_FALSE(w.WriteFrom(0, 10, blob::BytesReader("CCCCCCCCCC")));
    }
    f.Commit();
    std::string got = f.ReadAll();
    ASSERT_EQ(got.size(), 5000u);
    if (newer_inside) {
      EXPECT_EQ(got.substr(0, 6), "AAbbbA");
    } else {
      EXPECT_EQ(got.substr(0, 12), "CCCCCCCCCCAA");
    }
  }
}

TEST(Writer, SmallFilesStayInline) {
  Fixture f;
  Writer w = f.W();
  ASSERT_FALSE(w.WriteFrom(0, 10, blob::BytesReader("0123456789")));
  EXPECT_EQ(f.Rec().GetRootBlob().total_size, 10u);
  EXPECT_TRUE(f.Rec().ranges.empty());
  EXPECT_EQ(f.h->Size(), 10u);
  ASSERT_FALSE(w.WriteFrom(10, 5, blob::BytesReader("abcde")));
  EXPECT_EQ(f.Rec().GetRootBlob().total_size, 15u);
  f.Commit();
  EXPECT_EQ(f.ReadAll(), "0123456789abcde");
}

TEST(Writer, LargeWriteGoesToARange) {
  Fixture f;
  Writer w = f.W();
  std::string data = Random(5000);
  ASSERT_FALSE(w.WriteFrom(0, 5000, blob::BytesReader(data)));
  File r = f.Rec();
  ASSERT_EQ(r.ranges.size(), 1u);
  EXPECT_EQ(r.ranges[0]->nonce, 0u);
  EXPECT_EQ(r.range_nonce, 1u);
  EXPECT_FALSE(r.root_blob);
  f.Commit();
  EXPECT_TRUE(f.Rec().ranges[0]->ref);
  EXPECT_FALSE(f.h->Root()->Validate());
  EXPECT_EQ(f.ReadAll(), data);
}

TEST(Writer, OverlayAndWholeRewrite) {
  Fixture f;
  Writer w = f.W();
  ASSERT_FALSE(w.WriteFrom(0, 10, blob::BytesReader("0123456789")));
  ASSERT_FALSE(w.WriteFrom(2, 3, blob::BytesReader("xyz")));
  File r = f.Rec();
  ASSERT_EQ(r.ranges.size(), 2u);
  EXPECT_EQ(r.ranges[0]->start, 0u);
  EXPECT_EQ(r.ranges[0]->length, 10u);
  EXPECT_EQ(r.ranges[0]->nonce, 0u);
  EXPECT_EQ(r.ranges[1]->start, 2u);
  EXPECT_EQ(r.ranges[1]->nonce, 1u);
  EXPECT_EQ(f.h->Size(), 10u);
  f.Commit();
  EXPECT_EQ(f.ReadAll(), "01xyz56789");
  Writer w2 = f.W();
  ASSERT_FALSE(w2.WriteFrom(0, 10, blob::BytesReader("abcdefghij")));
  EXPECT_TRUE(f.Rec().ranges.empty());
  f.Commit();
  EXPECT_EQ(f.ReadAll(), "abcdefghij");
}

TEST(Writer, CoveringWriteDropsOlderRange) {
  Fixture f;
  Writer w = f.W();
  ASSERT_FALSE(w.WriteFrom(0, 6000, blob::BytesReader(Random(6000, 1))));
  ASSERT_FALSE(w.WriteFrom(100, 10, blob::BytesReader("0123456789")));
  ASSERT_EQ(f.Rec().ranges.size(), 2u);
  ASSERT_FALSE(w.WriteFrom(50, 100, blob::BytesReader(std::string(100, 'z'))));
  File r = f.Rec();
  ASSERT_EQ(r.ranges.size(), 2u);  // the 10-byte range is hidden and gone
  EXPECT_EQ(r.ranges[1]->length, 100u);
  f.Commit();
  std::string got = f.ReadAll();
  EXPECT_EQ(got.substr(50, 100), std::string(100, 'z'));
}

TEST(Writer, WriteAtOffsetOfEmptyFile) {
  Fixture f;
  Writer w = f.W();
  ASSERT_FALSE(w.WriteFrom(20, 5, blob::BytesReader("hello")));
  File r = f.Rec();
  ASSERT_EQ(r.ranges.size(), 1u);
  EXPECT_EQ(r.ranges[0]->start, 20u);
  EXPECT_EQ(r.ranges[0]->nonce, 0u);
  EXPECT_EQ(f.h->Size(), 25u);
  f.Commit();
  EXPECT_EQ(f.ReadAll(), std::string(20, '\0') + "hello");
}

TEST(Writer, SequentialWritesExtendOneRange) {
  Fixture f;
  Writer w = f.W();
  std::string all;
  for (int i = 0; i < 4; i++) {
    std::string part = Random(3000, i);
    ASSERT_FALSE(w.WriteFrom(all.size(), 3000, blob::BytesReader(part)));
    all += part;
  }
  EXPECT_EQ(f.Rec().ranges.size(), 1u);
  f.Commit();
  EXPECT_EQ(f.ReadAll(), all);
}

TEST(Writer, Truncate) {
  Fixture f;
  Writer w = f.W();
  ASSERT_FALSE(w.WriteFrom(0, 10, blob::BytesReader("0123456789")));
  ASSERT_FALSE(w.WriteFrom(5, 10, blob::BytesReader("abcdefghij")));
  ASSERT_EQ(f.Rec().ranges.size(), 2u);
  ASSERT_FALSE(w.Truncate(8));
  File r = f.Rec();
  ASSERT_EQ(r.ranges.size(), 2u);
  EXPECT_EQ(r.ranges[0]->length, 8u);
  EXPECT_EQ(r.ranges[1]->length, 3u);
  f.Commit();
  EXPECT_EQ(f.ReadAll(), "01234abc");
  Writer w2 = f.W();
  ASSERT_FALSE(w2.Truncate(8));
  ASSERT_FALSE(w2.Truncate(0));
  EXPECT_EQ(f.h->Size(), 0u);
  EXPECT_TRUE(f.Rec().ranges.empty());
}

TEST(Writer, ExtendCutsStaleBytes) {
  Fixture f;
  f.h->Root()->root = std::make_shared<blob::BlobBlock>();
  f.h->Root()->root->rec.total_size = 6;
  f.h->Root()->root->rec.raw_data = "abcdef";
  f.h->Root()->rec.total_size = 3;
  Writer w = f.W();
  ASSERT_FALSE(w.Truncate(6));
  f.Commit();
  EXPECT_EQ(f.ReadAll(), std::string("abc\0\0\0", 6));
}

TEST(Writer, TruncateToOneSmallRangeMovesItToTheRoot) {
  Fixture f;
  Writer w = f.W();
  ASSERT_FALSE(w.WriteFrom(0, 5000, blob::BytesReader(Random(5000, 3))));
  ASSERT_FALSE(w.WriteFrom(6000, 100, blob::BytesReader(Random(100, 4))));
  ASSERT_FALSE(w.Truncate(100));
  File r = f.Rec();
  EXPECT_TRUE(r.ranges.empty());
  EXPECT_EQ(r.GetRootBlob().total_size, 100u);
  f.Commit();
  EXPECT_EQ(f.ReadAll(), Random(5000, 3).substr(0, 100));
}

TEST(FileRecord, Validate) {
  File f;
  f.ranges.emplace_back().emplace().length = 4;
  f.ranges.emplace_back().emplace();
  EXPECT_EQ(Validate(&f).Message(), "range with zero length is invalid: 1");
  File g;
  g.root_blob.emplace().total_size = 3;
  g.ranges.emplace_back().emplace().length = 1;
  EXPECT_EQ(Validate(&g).Message(), "root_blob: raw blob size must match data len");
}

TEST(LocatePosition, HighestNonce) {
  std::vector<RangePtr> rs;
  auto add = [&](uint64_t start, uint64_t len, uint64_t nonce) {
    auto r = std::make_shared<RangeBlock>();
    r->rec.start = start;
    r->rec.length = len;
    r->rec.nonce = nonce;
    rs.push_back(r);
  };
  add(0, 10, 0);
  add(2, 3, 1);
  add(8, 5, 2);
  EXPECT_EQ(LocatePosition(rs, 3).index, 1u);
  EXPECT_EQ(LocatePosition(rs, 6).index, 0u);
  EXPECT_EQ(LocatePosition(rs, 9).index, 2u);
  EXPECT_FALSE(LocatePosition(rs, 20).found);
}

}  // namespace
}  // namespace db::block::file
