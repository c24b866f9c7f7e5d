#include "db/unixfs/hostfile/hostfile.h"

#include <gtest/gtest.h>

#include <random>

#include "db/unixfs/errors/errors.h"
#include "db/unixfs/handle_testing.h"

namespace db::unixfs::hostfile {
namespace {

namespace ue = unixfs::errors;
using testing::At;
using testing::Bytes;
using testing::HandleFixture;

const NodeTypeFlags kFile(false, true, false);

// A host file in memory that records the writes it takes.
struct MemFile final : HostFile {
  std::string data;
  int64_t pos = 0;
  std::vector<std::pair<int64_t, size_t>> writes;
  int truncates = 0;

  Error Close() override { return nullptr; }
  std::string Name() const override { return "mem"; }
  IoResult Read(std::span<uint8_t> buf) override {
    auto r = ReadAt(buf, pos);
    pos += static_cast<int64_t>(r.n);
    return r;
  }
  IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    if (off >= static_cast<int64_t>(data.size())) return {0, ue::ErrEOF()};
    size_t n = std::min(buf.size(), data.size() - static_cast<size_t>(off));
    std::memcpy(buf.data(), data.data() + off, n);
    return {n, n < buf.size() ? ue::ErrEOF() : Error()};
  }
  std::pair<int64_t, Error> Seek(int64_t off, int whence) override {
    pos = whence == 0 ? off : whence == 1 ? pos + off : static_cast<int64_t>(data.size()) + off;
    return {pos, nullptr};
  }
  Result<FileInfoPtr> Stat() override {
    return NewFileInfo("mem", static_cast<int64_t>(data.size()), 0644, std::nullopt);
  }
  Error Truncate(int64_t size) override {
    ++truncates;
    data.resize(static_cast<size_t>(size));
    return nullptr;
  }
  IoResult Write(std::span<const uint8_t> d) override {
    auto r = WriteAt(d, pos);
    pos += static_cast<int64_t>(r.n);
    return r;
  }
  IoResult WriteAt(std::span<const uint8_t> d, int64_t off) override {
    writes.emplace_back(off, d.size());
    if (data.size() < off + d.size()) data.resize(off + d.size());
    std::memcpy(data.data() + off, d.data(), d.size());
    return {d.size(), nullptr};
  }
};

// A reader that answers in pieces of at most step bytes, then ends with end.
struct PieceReader final : base::conn::Reader {
  PieceReader(std::string d, size_t s, Error e) : data(std::move(d)), step(s), end(std::move(e)) {}
  std::string data;
  size_t step;
  Error end;
  size_t at = 0;
  IoResult Read(std::span<uint8_t> buf) override {
    if (at == data.size()) return {0, end};
    size_t n = std::min({buf.size(), step, data.size() - at});
    std::memcpy(buf.data(), data.data() + at, n);
    at += n;
    return {n, nullptr};
  }
};

struct FileFixture : HandleFixture {
  FSHandlePtr MakeFile(const std::string& name, std::string_view content) {
    EXPECT_FALSE(root->Mknod(ctx, false, {name}, kFile, 0644, At(1)));
    auto h = Open(name);
    if (!content.empty()) {
      EXPECT_FALSE(h->WriteAt(ctx, 0, Bytes(content), At(2)));
    }
    EXPECT_FALSE(h->Sync(ctx));
    return h;
  }
};

std::string Str(std::span<const uint8_t> b, size_t n) { return {reinterpret_cast<const char*>(b.data()), n}; }

TEST(UnixFSHostFile, SequentialReadsAndSeeks) {
  FileFixture f;
  HostFSFile file(f.ctx, "f", f.MakeFile("f", "abcdef"), 0, std::nullopt);
  EXPECT_TRUE(file.GetReadOnly());
  std::vector<uint8_t> buf(4);
  auto r = file.Read(buf);
  EXPECT_EQ(Str(buf, r.n), "abcd");
  EXPECT_FALSE(r.err);
  r = file.Read(buf);  // reaches the end: its bytes, no error
  EXPECT_EQ(Str(buf, r.n), "ef");
  EXPECT_FALSE(r.err);
  r = file.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ue::ErrEOF());
  r = file.ReadAt(buf, 3);  // positioned reads keep the end-of-stream error with bytes
  EXPECT_EQ(Str(buf, r.n), "def");
  EXPECT_EQ(r.err, ue::ErrEOF());

  struct Case {
    int64_t off;
    int whence;
    int64_t want;
    bool eof;
  };
  for (const Case& c : std::vector<Case>{{2, 0, 2, false}, {1, 1, 3, false}, {-1, 2, 5, false},
                                         {10, 2, 16, false}, {-1, 0, -1, true},
                                         {5, 3, 0, false}}) {
    auto [pos, err] = file.Seek(c.off, c.whence);
    EXPECT_EQ(pos, c.want) << c.off << "," << c.whence;
    EXPECT_EQ(err == ue::ErrEOF(), c.eof) << c.off << "," << c.whence;
  }
  file.Seek(16, 0);  // past the end
  r = file.Read(buf);
  EXPECT_EQ(r.n, 0u);
  EXPECT_EQ(r.err, ue::ErrEOF());
}

TEST(UnixFSHostFile, WritesTruncatesAndReadOnly) {
  FileFixture f;
  HostFSFile ro(f.ctx, "ro", f.MakeFile("ro", "keep"), 0, std::nullopt);
  EXPECT_EQ(ro.Write(Bytes("x")).err, ErrReadOnly());
  EXPECT_EQ(ro.WriteAt(Bytes("x"), 0).err, ErrReadOnly());
  EXPECT_EQ(ro.Truncate(0), ErrReadOnly());
  EXPECT_EQ(ErrReadOnly().Message(), "read-only filesystem");

  HostFSFile rw(f.ctx, "rw", f.MakeFile("rw", "abc"), 1, At(50));
  EXPECT_EQ(rw.GetOpTimestamp(), At(50));
  rw.Seek(5, 0);  // writing past the end fills the gap
  EXPECT_EQ(rw.Write(Bytes("xy")).n, 2u);
  EXPECT_EQ(rw.Seek(0, 1).first, 7);
  EXPECT_EQ(rw.WriteAt(Bytes("B"), 1).n, 1u);
  EXPECT_EQ(rw.Seek(0, 1).first, 7);
  ASSERT_FALSE(rw.Close());
  EXPECT_EQ(f.Read(f.Open("rw")), std::string("aBc\0\0xy", 7));
  auto info = f.Open("rw")->GetFileInfo(f.ctx);
  ASSERT_TRUE(info);
  EXPECT_EQ((*info)->ModTime(), At(50));

  HostFSFile neg(f.ctx, "rw", f.Open("rw"), 1, std::nullopt);
  neg.SetOpTimestamp(At(60));
  EXPECT_EQ(neg.GetOpTimestamp(), At(60));
  ASSERT_FALSE(neg.Truncate(-5));
  ASSERT_FALSE(neg.Close());
  EXPECT_EQ(f.Read(f.Open("rw")), "");

  HostFSFile dir(f.ctx, "root", f.root->Clone(f.ctx).value(), 1, std::nullopt);
  EXPECT_TRUE(base::errors::Is(dir.Truncate(1), ue::ErrNotFile()));
}

TEST(UnixFSHostFile, ReadFromCopiesInOptimalChunksUntilTheReaderEnds) {
  for (const Error& end : {base::conn::Eof(), base::conn::ErrUnexpectedEof()}) {
    FileFixture f;
    std::mt19937 rng(7);
    std::string content(300000, '\0');
    for (char& c : content) c = static_cast<char>(rng());
    HostFSFile file(f.ctx, "f", f.MakeFile("f", ""), 1, At(5));
    PieceReader reader(content, 7000, end);
    auto [total, err] = file.ReadFrom(reader);
    EXPECT_FALSE(err) << err.Message();
    EXPECT_EQ(total, static_cast<int64_t>(content.size()));
    ASSERT_FALSE(file.Close());
    EXPECT_EQ(f.Read(f.Open("f")), content);
  }
  FileFixture f;
  HostFSFile ro(f.ctx, "f", f.MakeFile("f", ""), 0, std::nullopt);
  PieceReader reader("abc", 1, base::conn::Eof());
  EXPECT_EQ(ro.ReadFrom(reader), std::make_pair(int64_t{0}, ErrReadOnly()));
}

TEST(UnixFSHostFile, CopyAndSyncWriteOnlyWhatDiffers) {
  FileFixture f;
  std::string content(100000, 'a');
  content[70000] = 'b';
  auto h = f.MakeFile("f", content);

  MemFile copy;
  std::vector<uint8_t> tiny(10);  // too small: a 32 KiB buffer of its own
  ASSERT_FALSE(CopyToHostFSFile(f.ctx, copy, h, tiny));
  EXPECT_EQ(copy.data, content);
  EXPECT_EQ(copy.writes.size(), 4u);  // 3 × 32 KiB + the rest
  EXPECT_EQ(copy.writes[0].second, 32768u);

  std::vector<uint8_t> buf(1000), cmp(1000);
  struct Case {
    std::string name, target;
    bool changed;
    size_t writes;
    int truncates;
  };
  std::string one_off = content;
  one_off[5500] = 'z';
  std::string longer = content + "tail";
  for (const Case& c : std::vector<Case>{{"identical", content, false, 0, 0},
                                         {"one byte differs", one_off, true, 1, 0},
                                         {"longer target", longer, true, 0, 1},
                                         {"empty target", "", true, 100, 1}}) {
    MemFile target;
    target.data = c.target;
    auto [changed, err] = SyncToHostFSFile(f.ctx, target, h, buf, cmp);
    ASSERT_FALSE(err) << c.name << ": " << err.Message();
    EXPECT_EQ(changed, c.changed) << c.name;
    EXPECT_EQ(target.data, content) << c.name;
    EXPECT_EQ(target.writes.size(), c.writes) << c.name;
    EXPECT_EQ(target.truncates, c.truncates) << c.name;
    if (c.name == "one byte differs") {
      EXPECT_EQ(target.writes[0], std::make_pair(int64_t{5000}, size_t{1000}));
    }
  }
  h->Release();
}

}  // namespace
}  // namespace db::unixfs::hostfile
