#include "tabvat/tabvat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <limits>
#include <map>
#include <random>

namespace tabvat {
namespace {

namespace conn = base::conn;

std::string Hex(std::string_view s) {
  std::string out;
  for (unsigned char c : s) out += fmt::format("{:02X}", c);
  return out;
}

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

class StringWriter final : public conn::Writer {
 public:
  conn::IoResult Write(std::span<const uint8_t> data) override {
    if (fail_after_ >= 0 && static_cast<int64_t>(out.size() + data.size()) > fail_after_) {
      size_t room = static_cast<size_t>(fail_after_) - out.size();
      out.append(reinterpret_cast<const char*>(data.data()), room);
      return {room, base::errors::New("disk full")};
    }
    out.append(reinterpret_cast<const char*>(data.data()), data.size());
    return {data.size(), nullptr};
  }
  std::string out;
  int64_t fail_after_ = -1;
};

// Hands out its bytes in small pieces, then EOF or a given error.
class StringReader final : public conn::Reader {
 public:
  explicit StringReader(std::string data, base::errors::Error end = nullptr)
      : data_(std::move(data)), end_(std::move(end)) {}
  conn::IoResult Read(std::span<uint8_t> buf) override {
    if (pos_ == data_.size()) return {0, end_ ? end_ : conn::Eof()};
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{1000}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return {n, nullptr};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
  base::errors::Error end_;
};

struct File {
  std::string bytes;
  std::shared_ptr<ReaderAt> src;
  TabvatReader reader;
};

File Open(std::string bytes) {
  File f{std::move(bytes), nullptr, {}};
  f.src = std::make_shared<BytesReaderAt>(f.bytes);
  auto r = BuildReader(f.src, f.bytes.size());
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  if (r) f.reader = std::move(*r);
  return f;
}

std::string Write(const std::vector<std::pair<std::string, std::string>>& kvs) {
  StringWriter out;
  TabvatWriter w(out);
  for (auto& [k, v] : kvs) {
    StringReader src(v);
    EXPECT_FALSE(w.WriteValue(k, src));
  }
  EXPECT_FALSE(w.Close());
  EXPECT_EQ(w.GetPos(), out.out.size());
  return out.out;
}

const char* kExample =
    "6F6E65"
    "7879"
    "0A01611003"
    "1802"
    "07"
    "0A01621803"
    "05"
    "0C00000000000000"
    "1200000000000000"
    "0200000000000000";

TEST(Tabvat, WorkedExampleByteForByte) {
  std::string file = Write({{"b", "one"}, {"a", "xy"}});
  EXPECT_EQ(Hex(file), kExample);

  File f = Open(file);
  EXPECT_EQ(f.reader.Size(), 2u);
  GetResult a = f.reader.Get("a");
  EXPECT_TRUE(a.found);
  EXPECT_FALSE(a.err);
  EXPECT_EQ(a.value, "xy");
  GetResult c = f.reader.Get("c");
  EXPECT_FALSE(c.found);
  EXPECT_FALSE(c.err);
  SearchResult miss = f.reader.SearchIndexEntryWithKey("a0");
  EXPECT_FALSE(miss.entry);
  EXPECT_EQ(miss.index, 1);
  EXPECT_EQ(f.reader.GetValueSize("zz").value(), -1);
  EXPECT_EQ(f.reader.GetValueSize("b").value(), 3);

  auto oob = f.reader.ReadIndexEntry(2);
  ASSERT_FALSE(oob);
  EXPECT_EQ(oob.error().Message(), "out-of-bounds read of index entry: 2 > 2");

  auto off = IndexTailOffset(*f.src, file.size());
  EXPECT_EQ(off.value(), 5u);
  auto tail = ReadIndexTail(*f.src, file.size());
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->offset, 5u);
  EXPECT_EQ(tail->data, file.substr(5));
}

TEST(Tabvat, PrefixSearchTable) {
  File f = Open(Unhex(kExample));
  File empty = Open(Write({}));
  struct Case {
    TabvatReader* r;
    std::string prefix;
    bool last;
    std::optional<std::string> key;
    int64_t index;
  } cases[] = {
      {&f.reader, "a", false, "a", 0},   {&f.reader, "a", true, "a", 0},
      {&f.reader, "c", false, {}, 2},    {&f.reader, "", false, "a", 0},
      {&f.reader, "", true, "b", 1},     {&empty.reader, "", false, {}, 0},
      {&empty.reader, "", true, {}, -1}, {&empty.reader, "x", false, {}, 0},
  };
  for (const Case& c : cases) {
    SearchResult r = c.r->SearchIndexEntryWithPrefix(c.prefix, c.last);
    SCOPED_TRACE(c.prefix + (c.last ? " last" : " first"));
    EXPECT_FALSE(r.err);
    EXPECT_EQ(r.entry.has_value(), c.key.has_value());
    if (r.entry && c.key) {
      EXPECT_EQ(r.entry->key, *c.key);
    }
    EXPECT_EQ(r.index, c.index);
  }
}

TEST(Tabvat, EmptyFiles) {
  std::string closed = Write({});
  EXPECT_EQ(closed, std::string(8, '\0'));
  for (const std::string& bytes : {closed, std::string()}) {
    File f = Open(bytes);
    EXPECT_EQ(f.reader.Size(), 0u);
    EXPECT_FALSE(f.reader.Get("").found);
    int visits = 0;
    EXPECT_FALSE(f.reader.ScanPrefixKeys("", [&](std::string_view) {
      visits++;
      return nullptr;
    }));
    EXPECT_EQ(visits, 0);
    auto tail = ReadIndexTail(*f.src, bytes.size());
    ASSERT_TRUE(tail);
    EXPECT_EQ(tail->offset, 0u);
    EXPECT_EQ(tail->data, bytes);
  }
}

TEST(Tabvat, EmptyKeyAndEmptyValue) {
  File f = Open(Write({{"", "root"}, {"k", ""}}));
  GetResult root = f.reader.Get("");
  EXPECT_TRUE(root.found);
  EXPECT_EQ(root.value, "root");
  GetResult k = f.reader.Get("k");
  EXPECT_TRUE(k.found);
  EXPECT_EQ(k.value, "");
  StringWriter dst;
  ReadToResult rt = f.reader.ReadTo("k", dst);
  EXPECT_TRUE(rt.found);
  EXPECT_EQ(rt.n, 0);
  // The empty key's entry at offset 0 with a 4-byte value encodes to 18 04 alone.
  auto e = f.reader.ReadIndexEntry(0);
  ASSERT_TRUE(e);
  EXPECT_EQ(Hex(e->MarshalVT()), "1804");
}

TEST(Tabvat, RoundTripsScansAndUnsignedOrder) {
  std::mt19937_64 rng(7);
  std::map<std::string, std::string, std::less<>> want;
  std::vector<std::pair<std::string, std::string>> kvs;
  for (int i = 0; i < 600; i++) {
    std::string key;
    int len = static_cast<int>(rng() % 6);
    for (int j = 0; j < len; j++)
      key += static_cast<char>(
          "\x00\x01"
          "a\x7f\x80\xff"[rng() % 6]);
    if (want.contains(key)) continue;
    std::string value(rng() % 5000, static_cast<char>('A' + i % 26));
    want[key] = value;
    kvs.emplace_back(key, value);
  }
  File f = Open(Write(kvs));
  ASSERT_EQ(f.reader.Size(), want.size());
  // std::string compares as unsigned char, the file's order.
  std::vector<std::string> keys;
  EXPECT_FALSE(f.reader.ScanPrefix("", [&](std::string_view k, std::string_view v) {
    keys.emplace_back(k);
    EXPECT_EQ(v, want[std::string(k)]);
    return nullptr;
  }));
  std::vector<std::string> expect;
  for (auto& [k, v] : want) expect.push_back(k);
  EXPECT_EQ(keys, expect);

  for (std::string prefix : {std::string("a"), std::string("\x80", 1), std::string("\xff\xff"),
                             std::string("\x00", 1), std::string("a\x7f")}) {
    std::vector<std::string> got, exp;
    EXPECT_FALSE(f.reader.ScanPrefixKeys(prefix, [&](std::string_view k) {
      got.emplace_back(k);
      return nullptr;
    }));
    for (auto& k : expect) {
      if (std::string_view(k).starts_with(prefix)) exp.push_back(k);
    }
    EXPECT_EQ(got, exp) << Hex(prefix);
  }
  StringWriter dst;
  auto it = std::prev(want.end());
  ReadToResult rt = f.reader.ReadTo(it->first, dst);
  EXPECT_TRUE(rt.found);
  EXPECT_EQ(dst.out, it->second);
  EXPECT_EQ(rt.n, static_cast<int64_t>(it->second.size()));
}

TEST(Tabvat, ScanStopsAtTheFirstVisitError) {
  File f = Open(Write({{"a1", "x"}, {"a2", "y"}, {"a3", "z"}}));
  auto stop = base::errors::New("stop");
  int visits = 0;
  base::errors::Error err = f.reader.ScanPrefixKeys(
      "a", [&](std::string_view) { return ++visits == 2 ? stop : nullptr; });
  EXPECT_EQ(err, stop);
  EXPECT_EQ(visits, 2);
}

TEST(Tabvat, IndexTailInMemory) {
  std::string file = Unhex(kExample);
  auto r = BuildReaderWithIndexTail(file.substr(5), file.size());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Size(), 2u);
  EXPECT_TRUE(r->Exists("b").value());
  // Values lie below the tail: reading one gives EOF.
  GetResult v = r->Get("a");
  EXPECT_TRUE(v.found);
  EXPECT_EQ(v.err, conn::Eof());

  auto longer = BuildReaderWithIndexTail(file.substr(4), file.size());
  ASSERT_FALSE(longer);
  EXPECT_EQ(longer.error().Message(), "index tail starts at 4, want 5");
  auto too_big = BuildReaderWithIndexTail(file + "x", file.size());
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(), "index tail size 44 is larger than file size 43");
}

TEST(Tabvat, WriterFailures) {
  {
    StringWriter out;
    TabvatWriter w(out);
    StringReader a("1"), b("2");
    EXPECT_FALSE(w.WriteValue("k", a));
    EXPECT_FALSE(w.WriteValue("k", b));
    EXPECT_EQ(w.Close().Message(), "duplicate key while writing");
    EXPECT_EQ(w.Close().Message(), "writer is already closed");
  }
  {
    StringWriter out;
    TabvatWriter w(out);
    auto broken = base::errors::New("source broke");
    StringReader bad("partial", broken), good("x");
    EXPECT_EQ(w.WriteValue("k", bad), broken);
    EXPECT_EQ(w.GetPos(), 7u);
    EXPECT_EQ(w.WriteValue("j", good).Message(), "writer is already closed");
    EXPECT_EQ(w.Close().Message(), "writer is already closed");
  }
  {
    StringWriter out;
    out.fail_after_ = 20;
    TabvatWriter w(out);
    StringReader v("0123456789");
    EXPECT_FALSE(w.WriteValue("key", v));
    EXPECT_EQ(w.Close().Message(), "disk full");
    EXPECT_EQ(w.GetPos(), 20u);
  }
}

// A key whose entry would be refused on reading is refused on writing, and the file stays good.
TEST(Tabvat, OverlongEntriesAreRefusedBeforeWriting) {
  StringWriter out;
  TabvatWriter w(out);
  std::string never(2046, 'k');
  StringReader v1("v");
  base::errors::Error err = w.WriteValue(never, v1);
  ASSERT_TRUE(err);
  EXPECT_EQ(out.out, "");  // nothing written
  // Fits without a value, not once the value's size is added: the value is left unreferenced.
  std::string edge(2044, 'e');
  StringReader v2(std::string(300, 'x'));
  EXPECT_TRUE(w.WriteValue(edge, v2));
  std::string fits(2029, 'f');
  StringReader v3(std::string(1 << 20, 'y'));
  EXPECT_FALSE(w.WriteValue(fits, v3));
  ASSERT_FALSE(w.Close());
  File f = Open(out.out);
  EXPECT_EQ(f.reader.Size(), 1u);
  EXPECT_EQ(f.reader.Get(fits).value.size(), size_t{1} << 20);

  // WriteIndex alone checks every entry before it writes a byte.
  IndexEntry e;
  e.key = never;
  StringWriter out2;
  conn::IoResult res = WriteIndex(out2, {e}, 0);
  EXPECT_TRUE(res.err);
  EXPECT_EQ(res.n, 0u);
  EXPECT_EQ(out2.out, "");
}

// Hands out size zero bytes, then EOF.
class ZeroReader final : public conn::Reader {
 public:
  explicit ZeroReader(uint64_t size) : left_(size) {}
  conn::IoResult Read(std::span<uint8_t> buf) override {
    if (left_ == 0) return {0, conn::Eof()};
    size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), left_));
    std::memset(buf.data(), 0, n);
    left_ -= n;
    return {n, nullptr};
  }

 private:
  uint64_t left_;
};

// Keeps what is written from offset keep_from on and counts the rest; reads give zeros before it.
class SparseFile final : public conn::Writer, public ReaderAt {
 public:
  explicit SparseFile(uint64_t keep_from) : keep_from_(keep_from) {}
  conn::IoResult Write(std::span<const uint8_t> data) override {
    const uint64_t end = size_ + data.size();
    if (end > keep_from_) {
      const size_t skip = size_ >= keep_from_ ? 0 : static_cast<size_t>(keep_from_ - size_);
      kept_.append(reinterpret_cast<const char*>(data.data()) + skip, data.size() - skip);
    }
    size_ = end;
    return {data.size(), nullptr};
  }
  conn::IoResult ReadAt(std::span<uint8_t> buf, int64_t off) override {
    for (size_t i = 0; i < buf.size(); ++i) {
      uint64_t at = static_cast<uint64_t>(off) + i;
      if (at >= size_) return {i, conn::Eof()};
      buf[i] = at < keep_from_ ? 0 : static_cast<uint8_t>(kept_[at - keep_from_]);
    }
    return {buf.size(), nullptr};
  }
  uint64_t size() const { return size_; }

 private:
  const uint64_t keep_from_;
  uint64_t size_ = 0;
  std::string kept_;
};

// The writer refuses what the reader would refuse: a value longer than the reader hands out, and
// index entries whose values lie outside the values or whose file would end past 2^63 - 1.
TEST(Tabvat, WriterRefusesWhatTheReaderRefuses) {
  // Values of kMaxValueSize bytes and one more: the longer one is refused, its bytes stay
  // unreferenced, and the writer goes on.
  auto file = std::make_shared<SparseFile>(uint64_t{2} * kMaxValueSize);
  TabvatWriter w(*file);
  ZeroReader most(kMaxValueSize), over(uint64_t{kMaxValueSize} + 1);
  EXPECT_FALSE(w.WriteValue("most", most));
  Error err = w.WriteValue("over", over);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "value for a key of 4 bytes is longer than 1000000000 bytes");
  EXPECT_EQ(w.GetPos(), uint64_t{2} * kMaxValueSize);  // the copy stopped at the limit
  StringReader small("x");
  EXPECT_FALSE(w.WriteValue("small", small));
  ASSERT_FALSE(w.Close());
  auto r = BuildReader(file, file->size());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Size(), 2u);
  EXPECT_EQ(*r->GetValueSize("most"), int64_t{kMaxValueSize});
  EXPECT_EQ(*r->GetValueSize("over"), -1);
  EXPECT_EQ(r->Get("small").value, "x");

  auto entry = [](uint64_t offset, uint64_t size) {
    IndexEntry e;
    e.key = "k";
    e.offset = offset;
    e.size = size;
    return e;
  };
  constexpr uint64_t kMaxInt64 = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  struct Case {
    IndexEntry e;
    uint64_t start;
    const char* err;
  };
  const Case refused[] = {
      {entry(0, uint64_t{kMaxValueSize} + 1), uint64_t{2} * kMaxValueSize,
       "index entry for a key of 1 bytes has a value of 1000000001 bytes, more than 1000000000"},
      {entry(10, 5), 12,
       "index entry for a key of 1 bytes has its value at 10 to 15, past the index at 12"},
      // The entry, its length, one position and the count: 3 + 1 + 8 + 8 bytes.
      {entry(0, 0), kMaxInt64 - 19,
       "index of 20 bytes from 9223372036854775788 ends past 2^63 - 1"},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.err);
    StringWriter out;
    conn::IoResult res = WriteIndex(out, {c.e}, c.start);
    EXPECT_EQ(res.err.Message(), c.err);
    EXPECT_EQ(res.n, 0u);
    EXPECT_EQ(out.out, "");
  }
  // At the limits: written.
  StringWriter out;
  EXPECT_FALSE(WriteIndex(out, {entry(0, kMaxValueSize)}, kMaxValueSize).err);
  StringWriter last;
  EXPECT_FALSE(WriteIndex(last, {entry(0, 0)}, kMaxInt64 - 20).err);
}

TEST(Tabvat, CorruptFilesFailCleanly) {
  std::string file = Unhex(kExample);
  auto open_err = [](std::string bytes) -> std::string {
    auto src = std::make_shared<BytesReaderAt>(bytes);
    auto r = BuildReader(src, bytes.size());
    return r ? std::string() : r.error().Message();
  };
  auto le = [](uint64_t v) {
    std::string s(8, '\0');
    for (int i = 0; i < 8; i++) s[i] = static_cast<char>(v >> (8 * i));
    return s;
  };
  for (int n = 1; n < 8; n++) {
    EXPECT_EQ(open_err(std::string(n, '\0')), "file size too small for index count");
  }
  EXPECT_EQ(open_err(le(1)), "index entry count 1 too large for file size");
  EXPECT_EQ(open_err(le(uint64_t{1} << 62)),
            "index entry count 4611686018427387904 too large, would overflow multiplication");
  // First position far past the end: the source's own error.
  EXPECT_EQ(open_err(le(1u << 30) + le(1)), "EOF");
  std::string bad_len = file;
  bad_len[12] = '\x80';
  bad_len[13] = '\x20';  // a 2-byte varint of 4096 at position 12
  EXPECT_EQ(open_err(bad_len), "invalid index entry size at 12: 4096 > 2048");
  std::string past = file;
  past[12] = '\x7f';
  EXPECT_EQ(open_err(past), "invalid index entry size 127 at 12: larger than its position");

  // A value running into the position table.
  std::string vals = Write({{"a", "xy"}});
  File f = Open(vals);
  IndexEntry e = f.reader.ReadIndexEntry(0).value();
  e.size = 1000;
  ValuePosition p = f.reader.GetValuePositionWithEntry(e, 0);
  EXPECT_EQ(p.offset, -1);
  EXPECT_EQ(p.err.Message(), "value end position 1000 is beyond index start 8");
  e.size = 2'000'000'000;
  EXPECT_EQ(f.reader.GetValuePositionWithEntry(e, 0).err.Message(),
            "value size 2000000000 > max size 1000000000");
  // An entry whose offset lies past its own position.
  std::string bad_off = file;
  bad_off[9] = '\x09';  // entry 0: offset 9, at 5
  File g = Open(bad_off);
  auto r = g.reader.ReadIndexEntry(0);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "invalid index entry at 5: offset 9 is greater than index entry pos");
  GetResult got = g.reader.Get("a");
  EXPECT_FALSE(got.found);
  EXPECT_TRUE(got.err);
}

// Entries written by another writer may lay out their fields differently: in another order, with
// a repeated key (the last one counts) or with fields this reader does not know. Lookups and scans
// find them all the same.
TEST(Tabvat, EntriesInOtherEncodings) {
  File f =
      Open(Unhex("6F6E65"
                 "7879"
                 "1803100"
                 "00A0161"  // a: size, offset, key
                 "07"
                 "0A027A7A0A0162100318022007"  // b: key "zz" then "b", offset, size, field 4
                 "0D"
                 "0C00000000000000"
                 "1A00000000000000"
                 "0200000000000000"));
  EXPECT_EQ(f.reader.Get("a").value, "one");
  EXPECT_EQ(f.reader.Get("b").value, "xy");
  EXPECT_FALSE(f.reader.Get("zz").found);
  IndexEntry b = f.reader.ReadIndexEntry(1).value();
  EXPECT_EQ(b.key, "b");
  SearchResult found = f.reader.SearchIndexEntryWithKey("b");
  ASSERT_TRUE(found.entry);
  EXPECT_TRUE(found.entry->EqualVT(b));  // field 4 kept, as a full read keeps it
  EXPECT_EQ(f.reader.SearchIndexEntryWithPrefix("b", false).index, 1);
  std::vector<std::string> seen;
  ASSERT_FALSE(f.reader.ScanPrefix("", [&](std::string_view k, std::string_view v) {
    seen.push_back(std::string(k) + "=" + std::string(v));
    return Error();
  }));
  EXPECT_EQ(seen, (std::vector<std::string>{"a=one", "b=xy"}));
}

TEST(Tabvat, IndexEntryForms) {
  IndexEntry e;
  e.key = "a";
  e.offset = 3;
  e.size = 2;
  EXPECT_EQ(Hex(e.MarshalVT()),
            "0A0161100318"
            "02");
  EXPECT_EQ(e.String(), "IndexEntry {key: \"YQ==\" offset: 3 size: 2}");
  EXPECT_EQ(e.MarshalJSON().value(), R"({"key":"YQ==","offset":"3","size":"2"})");
  IndexEntry bad;
  EXPECT_EQ(bad.UnmarshalVT(Unhex("0C")).Message(),
            "proto: IndexEntry: wiretype end group for non-group");
  EXPECT_EQ(bad.UnmarshalVT(Unhex("0D00000000")).Message(),
            "proto: wrong wireType = 5 for field Key");
}

}  // namespace
}  // namespace tabvat
