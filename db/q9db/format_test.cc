#include "db/q9db/format.h"

#include <gtest/gtest.h>

#include "db/q9db/testutil.h"

namespace db::q9db {
namespace {

using testutil::Hex;

using PageRun = db::q9db::Run;

Bytes B(const std::string& s) { return AsBytes(s); }

TEST(Format, Crc32cCheckValueAndContinuation) {
  EXPECT_EQ(Crc(AsBytes("123456789")), 0xE3069283u);
  EXPECT_EQ(CrcContinue(Crc(AsBytes("1234")), AsBytes("56789")), 0xE3069283u);
  EXPECT_EQ(Crc({}), 0u);
}

TEST(Format, HeaderGoldenAndAcceptance) {
  Header h;
  h.inline_max = 512;
  std::string p = h.Encode();
  ASSERT_EQ(p.size(), 4096u);
  EXPECT_EQ(Hex(p.substr(0, 48)),
            "51394645524e4442"  // magic
            "01000000"
            "00100000"  // version, page size
            "0000000000000000"
            "0000000000000000"
            "0000000000000000"
            "01010100"
            "00020000");  // schemes, reserved, inlineMax
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(p.data()) + 4092), Crc(B(p).first(4092)));
  ASSERT_TRUE(DecodeHeader(B(p)).has_value());

  struct Case {
    const char* name;
    void (*mutate)(std::string&);
    const Error* want;
  };
  auto reseal = [](std::string& s) {
    Put32(reinterpret_cast<uint8_t*>(s.data()) + 4092, Crc(B(s).first(4092)));
  };
  static decltype(reseal) rs = reseal;
  Case cases[] = {
      {"version 2 is accepted", [](std::string& s) { s[8] = 2, rs(s); }, nullptr},
      {"wrong magic and wrong crc", [](std::string& s) { s[0] = 'X', s[100] = 1; },
       &ErrNotDatabase()},
      {"bad crc", [](std::string& s) { s[100] = 1; }, &ErrChecksum()},
      {"inlineMax 1025", [](std::string& s) { Put32((uint8_t*)s.data() + 44, 1025), rs(s); },
       &ErrUnsupported()},
      {"incompat", [](std::string& s) { s[32] = 1, rs(s); }, &ErrUnsupported()},
      {"checksum scheme", [](std::string& s) { s[40] = 2, rs(s); }, &ErrUnsupported()},
      {"page size", [](std::string& s) { s[13] = 0x20, rs(s); }, &ErrUnsupported()},
  };
  for (const Case& c : cases) {
    std::string s = p;
    c.mutate(s);
    auto r = DecodeHeader(B(s));
    if (!c.want) {
      EXPECT_TRUE(r.has_value()) << c.name;
    } else {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.want) << c.name;
    }
  }
}

TEST(Format, PinsGoldenAndDamage) {
  std::string s = Pin{7, 3}.Encode();
  EXPECT_EQ(Hex(s.substr(0, 16)), "07000000000000000300000000000000");
  EXPECT_EQ(Hex(s.substr(20)), std::string(24, '0'));
  auto p = DecodePin(B(s));
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (Pin{7, 3}));
  EXPECT_FALSE(DecodePin(B(std::string(32, '\0'))));
  s[17] ^= 1;
  EXPECT_FALSE(DecodePin(B(s)));
}

Superblock Sample() {
  Superblock sb;
  sb.gen = 1;
  sb.space = {260 * 4096, 4096, 0xAABBCCDD};
  sb.log_pos = 16384;
  sb.log_end = 1064960;
  return sb;
}

TEST(Format, SuperblockPlainGolden) {
  std::string p = Sample().Encode();
  EXPECT_EQ(Hex(p.substr(0, 88)).substr(0, 176),
            Hex(std::string("\x01\0\0\0\0\0\0\0", 8)) + std::string(64, '0') +
                "0040100000000000"
                "0000000000000000"
                "0040000000000000"
                "0040100000000000"
                "00100000"
                "ddccbbaa"
                "00000000" +
                Hex(std::string(reinterpret_cast<const char*>(p.data()) + 84, 4)));
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(p.data()) + 84), Crc(B(p).first(84)));
  EXPECT_EQ(p.substr(88), std::string(4096 - 88, '\0'));
  auto sb = DecodeSuperblock(B(p));
  ASSERT_TRUE(sb);
  EXPECT_EQ(sb->log_end, 1064960u);
  EXPECT_EQ(sb->space, (ExtentRef{260 * 4096, 4096, 0xAABBCCDD}));
}

TEST(Format, SuperblockExtendedForms) {
  Superblock sb = Sample();
  sb.gen = 4;
  sb.round = 1;
  sb.cursor = "kk";
  sb.deltas = {{10, 11, 12}, {20, 21, 22}};
  std::string p = sb.Encode();
  auto* b = reinterpret_cast<uint8_t*>(p.data());
  EXPECT_EQ(Get32(b + 84), Crc(B(p).first(84)) ^ 0x44454C54u);
  EXPECT_EQ(Hex(p.substr(88, 8)), "020001000200" + Hex("kk"));
  EXPECT_EQ(Get64(b + 96), 10u);
  EXPECT_EQ(Get64(b + 96 + 24 + 16), 22u);
  auto d = DecodeSuperblock(B(p));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->deltas, sb.deltas);
  EXPECT_EQ(d->cursor, std::optional<std::string>("kk"));

  auto reseal = [](std::string& s) {
    Put32(reinterpret_cast<uint8_t*>(s.data()) + 4092, Crc(B(s).first(4092)));
  };
  struct Case {
    const char* name;
    uint16_t at;
    uint16_t v;
    bool valid;
  };
  Case cases[] = {{"65 deltas", 88, 65, false},
                  {"round above count", 90, 3, false},
                  {"cursor 1025", 92, 1025, false},
                  {"empty cursor", 92, 0, true},
                  {"no cursor", 92, 65535, true}};
  for (const Case& c : cases) {
    std::string s = p;
    Put16(reinterpret_cast<uint8_t*>(s.data()) + c.at, c.v);
    reseal(s);
    auto r = DecodeSuperblock(B(s));
    EXPECT_EQ(r.has_value(), c.valid) << c.name;
    if (r && c.v == 0) {
      EXPECT_EQ(r->cursor, std::optional<std::string>(""));
    }
    if (r && c.v == 65535) {
      EXPECT_FALSE(r->cursor);
    }
  }
}

TEST(Format, ChoosingTheSuperblock) {
  Superblock a = Sample(), b = Sample();
  a.gen = 2;
  a.seq = 20;
  b.gen = 2;
  b.seq = 30;
  std::string both = a.Encode() + b.Encode();
  EXPECT_EQ(ChooseSuperblock(B(both))->seq, 30u) << "equal generations: page 3 wins";
  a.gen = 3;
  both = a.Encode() + b.Encode();
  EXPECT_EQ(ChooseSuperblock(B(both))->seq, 20u);
  Superblock z = Sample();
  z.gen = 0;
  std::string none = z.Encode() + std::string(4096, '\0');
  auto r = ChooseSuperblock(B(none));
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::errors::Is(r.error(), ErrChecksum()));
  EXPECT_EQ(r.error().Message(), "no valid superblock: q9fern database checksum mismatch");
}

TEST(Format, CommitRecordGoldenAndChain) {
  Record r;
  r.seq = 5;
  r.released = {2, 1};
  r.durable = 3;
  r.delta = -1;
  r.ops = {{"a", {}, true},
           {"bc", Value::Inline("xyz"), false},
           {"d", Value::Extent({0x1000, 600, 0x11223344}), false}};
  r.frees = {{300, 20, 0}};
  std::string e = r.Encode(0x12345678);
  EXPECT_EQ(Hex(e.substr(8)),
            "0500000000000000"
            "01"  // seq, kind
            "020103"
            "01"  // released, durable, delta -1 (zigzag 1)
            "03"
            "0161"
            "02"  // three ops: "a" deleted
            "026263"
            "0003"
            "78797a"  // "bc" inline "xyz"
            "0164"
            "01"
            "0010000000000000"
            "58020000"
            "44332211"
            "01"
            "ac02"
            "14");  // one free: 300, 20
  EXPECT_EQ(Get32(reinterpret_cast<const uint8_t*>(e.data())), e.size());
  EXPECT_EQ(r.size, e.size());
  EXPECT_EQ(r.crc, CrcContinue(0x12345678, B(e).subspan(8)));
  EXPECT_LE(e.size(), r.Estimate());

  auto d = DecodeRecord(B(e), 5, 0x12345678);
  ASSERT_TRUE(d);
  ASSERT_EQ(d->ops.size(), 3u);
  EXPECT_TRUE(d->ops[0].del);
  EXPECT_EQ(d->ops[1].val.inl, "xyz");
  EXPECT_EQ(d->ops[2].val.ref, (ExtentRef{0x1000, 600, 0x11223344}));
  EXPECT_EQ(d->delta, -1);
  EXPECT_EQ(d->frees[0].off, 300u);
  EXPECT_FALSE(DecodeRecord(B(e), 6, 0x12345678)) << "sequence other than expected";
  EXPECT_FALSE(DecodeRecord(B(e), 5, 0)) << "broken chain";
  EXPECT_FALSE(DecodeRecord(B(e).first(e.size() - 1), 5, 0x12345678)) << "short window";
  EXPECT_FALSE(DecodeRecord(B(std::string(17, '\0')), 0, 0)) << "zero header ends the log";
}

TEST(Format, JumpRecordAndOtherKinds) {
  Record j;
  j.seq = 9;
  j.kind = kJump;
  j.next = {300, 256};
  std::string e = j.Encode(7);
  ASSERT_EQ(e.size(), 33u);
  EXPECT_EQ(Hex(e.substr(16)),
            "02"
            "2c01000000000000"
            "0001000000000000");
  auto d = DecodeRecord(B(e), 9, 7);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->next, (PageRun{300, 256}));

  // A kind-2 record of another length cannot be a jump and ends the log.
  std::string longer = e + "x";
  auto* b = reinterpret_cast<uint8_t*>(longer.data());
  Put32(b, 34);
  Put32(b + 4, CrcContinue(7, B(longer).subspan(8)));
  EXPECT_FALSE(DecodeRecord(B(longer), 9, 7));

  // Another kind with a commit body is accepted (and changes no key when applied).
  Record o;
  o.seq = 9;
  o.kind = 7;
  o.ops = {{"k", Value::Inline("v"), false}};
  std::string oe = o.Encode(7);
  auto od = DecodeRecord(B(oe), 9, 7);
  ASSERT_TRUE(od);
  EXPECT_EQ(od->kind, 7);
}

TEST(Format, HostileBodies) {
  auto seal = [](std::string body) {
    std::string r(17, '\0');
    r += body;
    auto* b = reinterpret_cast<uint8_t*>(r.data());
    Put32(b, uint32_t(r.size()));
    Put64(b + 8, 1);
    b[16] = 1;
    Put32(b + 4, CrcContinue(0, B(r).subspan(8)));
    return r;
  };
  // released, released, durable, delta, then a million operations in a few bytes.
  std::string huge = seal(std::string("\0\0\0\0\xc0\x84\x3d\x01\x61", 9));
  EXPECT_FALSE(DecodeRecord(B(huge), 1, 0));
  std::string badtag = seal(std::string("\0\0\0\0\x01\x01\x61\x05\0", 9));
  EXPECT_FALSE(DecodeRecord(B(badtag), 1, 0));
  std::string ok = seal(std::string("\0\0\0\0\x01\x01\x61\x02\0trailing", 17));
  EXPECT_TRUE(DecodeRecord(B(ok), 1, 0)) << "bytes after the frees are ignored";

  std::string ten("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x02", 10);
  Decoder d(B(ten));
  EXPECT_EQ(d.Uvarint(), 0u);
  EXPECT_EQ(d.err(), ErrTruncated());
  std::string max("\xff\xff\xff\xff\xff\xff\xff\xff\xff\x01", 10);
  Decoder m(B(max));
  EXPECT_EQ(m.Uvarint(), UINT64_MAX);
  EXPECT_TRUE(m.ok());
  std::string longstr(
      "\x05"
      "ab",
      3);
  Decoder s(B(longstr));
  EXPECT_EQ(s.ByteString(), "");
  EXPECT_EQ(s.err(), ErrTruncated());
  EXPECT_EQ(s.U8(), 0) << "sticky";
}

TEST(Format, VarintsRoundTrip) {
  for (int64_t v : {int64_t(0), int64_t(-1), int64_t(1), INT64_MIN, INT64_MAX, int64_t(-300)}) {
    std::string s;
    PutVarint(s, v);
    Decoder d(AsBytes(s));
    EXPECT_EQ(d.Varint(), v);
  }
}

}  // namespace
}  // namespace db::q9db
