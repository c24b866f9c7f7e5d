// Binary form, copy and equality of generated records.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "proto/testdata/family.pb.h"
#include "proto/testdata/test.pb.h"

namespace ost::test {
namespace {

std::string B(std::initializer_list<int> bytes) {
  std::string s;
  for (int b : bytes) s += static_cast<char>(b);
  return s;
}

template <class T>
T Read(std::string_view in) {
  T m;
  base::errors::Error err = m.UnmarshalVT(in);
  EXPECT_FALSE(err) << err.Message();
  return m;
}

TEST(Binary, ScalarEncodings) {
  struct Case {
    const char* name;
    void (*set)(Scalars&);
    std::string want;
  } cases[] = {
      {"string", [](Scalars& m) { m.s = "hi"; }, B({0x0a, 2, 'h', 'i'})},
      {"bytes", [](Scalars& m) { m.b = std::string("\0", 1); }, B({0x12, 1, 0})},
      {"bool", [](Scalars& m) { m.flag = true; }, B({0x18, 1})},
      {"uint32", [](Scalars& m) { m.u32 = 300; }, B({0x20, 0xac, 0x02})},
      {"uint64 max", [](Scalars& m) { m.u64 = UINT64_MAX; },
       B({0x28, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"int32 -2 takes ten bytes", [](Scalars& m) { m.i32 = -2; },
       B({0x30, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"int64 -1", [](Scalars& m) { m.i64 = -1; },
       B({0x38, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})},
      {"sint32 zigzag", [](Scalars& m) { m.z32 = -3; }, B({0x40, 5})},
      {"sint64 zigzag", [](Scalars& m) { m.z64 = 3; }, B({0x48, 6})},
      {"fixed32", [](Scalars& m) { m.f32 = 0x01020304; }, B({0x55, 4, 3, 2, 1})},
      {"fixed64", [](Scalars& m) { m.f64 = 1; }, B({0x59, 1, 0, 0, 0, 0, 0, 0, 0})},
      {"sfixed32", [](Scalars& m) { m.sf32 = -1; }, B({0x65, 0xff, 0xff, 0xff, 0xff})},
      {"sfixed64", [](Scalars& m) { m.sf64 = -2; },
       B({0x69, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff})},
      {"float", [](Scalars& m) { m.fl = 1.0f; }, B({0x75, 0, 0, 0x80, 0x3f})},
      {"negative zero dropped", [](Scalars& m) { m.db = -0.0; }, ""},
      {"double NaN written",
       [](Scalars& m) { m.db = std::bit_cast<double>(0x7ff8000000000000ull); },
       B({0x79, 0, 0, 0, 0, 0, 0, 0xf8, 0x7f})},
      {"field 16 takes two key bytes", [](Scalars& m) { m.kind = Kind_TWO; }, B({0x80, 0x01, 2})},
      {"optional zero is written", [](Scalars& m) { m.opt_u32 = 0; }, B({0x88, 0x01, 0})},
      {"optional empty string", [](Scalars& m) { m.opt_s = ""; }, B({0x92, 0x01, 0})},
  };
  for (const Case& c : cases) {
    Scalars m;
    c.set(m);
    EXPECT_EQ(m.MarshalVT(), c.want) << c.name;
    EXPECT_EQ(m.SizeVT(), c.want.size()) << c.name;
    Scalars back = Read<Scalars>(c.want);
    EXPECT_EQ(back.MarshalVT(), c.want) << c.name;
    if (!std::isnan(m.db)) {
      EXPECT_TRUE(back.EqualVT(m)) << c.name;
    }
  }
  // Field numbers ascend whatever order the fields were set in; 32-bit fields keep low bits.
  Scalars m = Read<Scalars>(B({0x20, 0x81, 0x80, 0x80, 0x80, 0x10, 0x0a, 1, 'x'}));
  EXPECT_EQ(m.u32, 1u);
  EXPECT_EQ(m.MarshalVT(), B({0x0a, 1, 'x', 0x20, 1}));
  EXPECT_FALSE(Read<Scalars>(B({0x88, 0x01, 0})).opt_s.has_value());
  EXPECT_EQ(*Read<Scalars>(B({0x88, 0x01, 0})).opt_u32, 0u);
}

TEST(Binary, NestedListsAndUnknownFields) {
  Node n;
  n.block_store_id = "a";
  n.child.emplace();          // present but empty: key and length 0
  n.children.emplace_back();  // an absent element is written as an empty record
  n.children.emplace_back(Node());
  n.tags = {"", "t"};                           // empty strings in lists are written
  n.kinds = {Kind_ONE, static_cast<Kind>(-1)};  // packed
  n.bigs = {1, 2};                              // [packed = false]
  n.bits = {true, false};
  n.unknown_fields_ = B({0xf8, 0x06, 0x01});  // field 111, varint
  std::string want = B({0x0a, 1,    'a', 0x12, 0,    0x1a, 0,    0x1a, 0,    0x2a, 0,    0x2a, 1,
                        't',  0x3a, 11,  1,    0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff,
                        0x01, 0x48, 1,   0x48, 2,    0x52, 2,    1,    0,    0xf8, 0x06, 0x01});
  EXPECT_EQ(n.MarshalVT(), want);
  Node back = Read<Node>(want);
  EXPECT_EQ(back.MarshalVT(), want);
  EXPECT_TRUE(back.EqualVT(n));  // an absent element equals an empty one
  EXPECT_TRUE(back.HasChild());
  Node no_child = back;
  no_child.child.reset();
  EXPECT_FALSE(no_child.EqualVT(back));

  // Packed and plain forms of a list are read in any mix.
  Node mix = Read<Node>(B({0x38, 1, 0x3a, 2, 2, 0, 0x38, 2, 0x4a, 1, 7}));
  EXPECT_EQ(mix.kinds, (std::vector<Kind>{Kind_ONE, Kind_TWO, Kind_UNKNOWN, Kind_TWO}));
  EXPECT_EQ(mix.bigs, (std::vector<uint64_t>{7}));

  // A nested record met twice merges; a string met twice keeps the last value.
  Node merged =
      Read<Node>(B({0x22, 3, 0x0a, 1, 'x', 0x22, 2, 0x10, 1, 0x0a, 1, 'p', 0x0a, 1, 'q'}));
  EXPECT_EQ(merged.GetLeaf().GetName(), "x");
  EXPECT_EQ(merged.GetLeaf().GetShade(), Node::Leaf::SHADE_LIGHT);
  EXPECT_EQ(merged.block_store_id, "q");

  // Getters are safe on absent records all the way down.
  Node empty;
  EXPECT_EQ(empty.GetChild().GetChild().GetLeaf().GetName(), "");
  EXPECT_EQ(empty.GetRef().GetId(), "");
}

TEST(Binary, MapsAndOneofs) {
  Node n;
  n.attrs["b"] = "2";
  n.attrs["a"] = "";
  n.leaves["k"];  // an absent record value is written as an empty one
  n.placements[10] = Kind_ONE;
  std::string want = B({0x62, 5, 0x0a, 1, 'a', 0x12, 0, 0x62, 6, 0x0a, 1,  'b',  0x12, 1, '2',
                        0x6a, 5, 0x0a, 1, 'k', 0x12, 0, 0x72, 4, 0x08, 10, 0x10, 1});
  EXPECT_EQ(n.MarshalVT(), want);
  Node back = Read<Node>(want);
  EXPECT_TRUE(back.EqualVT(n));
  EXPECT_TRUE(back.leaves.at("k"));  // read back present and empty

  // Entry fields in any order, unknown entry fields dropped, a repeated key replaces, a missing
  // value is empty / absent.
  Node m = Read<Node>(B({0x62, 8, 0x12, 1, 'v', 0x18, 1, 0x0a, 1, 'k',
                         0x62, 3, 0x0a, 1, 'k', 0x6a, 3, 0x0a, 1, 'z'}));
  EXPECT_EQ(m.attrs.at("k"), "");
  EXPECT_FALSE(m.leaves.at("z"));
  // A skip inside an entry that runs past the entry fails.
  Node bad;
  EXPECT_EQ(bad.UnmarshalVT(B({0x62, 2, 0x1a, 5, 'x'})).Message(), "unexpected EOF");

  // A set oneof member is always written, even at its zero value or with no record.
  Packet p;
  p.body = Packet_Cancel{false};
  EXPECT_EQ(p.MarshalVT(), B({0x20, 0}));
  p.body = Packet_CallStart_{};
  EXPECT_EQ(p.MarshalVT(), B({0x12, 0}));
  EXPECT_EQ(p.GetCallStart().GetMethod(), "");
  Packet q = Read<Packet>(B({0x12, 0}));
  EXPECT_TRUE(q.EqualVT(p));  // an absent member record equals an empty one
  // The same member again merges; another member replaces.
  Packet r = Read<Packet>(B({0x12, 3, 0x0a, 1, 'm', 0x12, 0, 0x08, 5}));
  EXPECT_EQ(r.GetCallStart().GetMethod(), "m");
  r = Read<Packet>(B({0x12, 3, 0x0a, 1, 'm', 0x1a, 1, 'd'}));
  EXPECT_EQ(r.GetData(), "d");
  EXPECT_EQ(r.GetCallStart().GetMethod(), "");
  EXPECT_EQ(r.MarshalVT(), B({0x1a, 1, 'd'}));
  // The oneof's own getter gives the member held.
  EXPECT_TRUE(std::holds_alternative<Packet_Data>(r.GetBody()));
  EXPECT_TRUE(std::holds_alternative<std::monostate>(Packet().GetBody()));
}

TEST(Binary, OneofLastOption) {
  ost::family::Envelope e;
  e.mode = ost::family::MODE_FAST;
  e.late = 2;
  e.body = ost::family::Envelope_Done{true};
  e.unknown_fields_ = B({0x78, 1});
  // Plain fields by number, then the oneof member, then unknown fields.
  EXPECT_EQ(e.MarshalVT(), B({0x08, 1, 0x30, 2, 0x28, 1, 0x78, 1}));
}

TEST(Binary, ReaderErrors) {
  struct Case {
    const char* name;
    std::string in;
    std::string error;
  } cases[] = {
      {"eleven-byte key", B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "proto: integer overflow"},
      {"tenth key byte above 1", B({0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x02}),
       "proto: integer overflow"},
      {"truncated key", B({0x80}), "unexpected EOF"},
      {"truncated value", B({0x40, 0x80}), "unexpected EOF"},
      {"field 0", B({0x00}), "proto: Node: illegal tag 0 (wire type 0)"},
      {"negative field number: second number is the whole key", B({0x80, 0x80, 0x80, 0x80, 0x40}),
       "proto: Node: illegal tag -2147483648 (wire type 17179869184)"},
      {"end group, unknown field", B({0x7c}), "proto: Node: wiretype end group for non-group"},
      {"wrong wire type", B({0x08, 0}), "proto: wrong wireType = 0 for field BlockStoreId"},
      {"upper camel name", B({0x78, 0}), "proto: wrong wireType = 0 for field CreatedAt"},
      {"length past end", B({0x0a, 5, 'a'}), "unexpected EOF"},
      {"negative length", B({0x0a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01}),
       "proto: negative length found during unmarshaling"},
      {"length overflowing the offset",
       B({0x0a, 1, 'x', 0x0a, 0xfe, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x7f}),
       "proto: negative length found during unmarshaling"},
      {"unknown wire type 6", B({0xfe, 0x06}), "proto: illegal wireType 6"},
      {"unknown wire type 7", B({0xff, 0x06}), "proto: illegal wireType 7"},
      {"unknown length past end", B({0xfa, 0x06, 3}), "unexpected EOF"},
      {"unknown fixed64 short", B({0xf9, 0x06, 1, 2}), "unexpected EOF"},
      {"unknown fixed32 short", B({0xfd, 0x06, 1}), "unexpected EOF"},
      {"unterminated group", B({0xfb, 0x06, 0x08, 1}), "unexpected EOF"},
      {"end group inside a group skip is fine, one too many is not",
       B({0xfb, 0x06, 0xfc, 0x06, 0xfc, 0x06}), "proto: Node: wiretype end group for non-group"},
      {"skipped varint of eleven bytes",
       B({0xf8, 0x06, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "proto: integer overflow"},
      {"nested error unprefixed", B({0x22, 2, 0x10, 0x80}), "unexpected EOF"},
      {"nested illegal tag names the nested record", B({0x22, 1, 0x00}),
       "proto: Node_Leaf: illegal tag 0 (wire type 0)"},
      {"packed run cut", B({0x3a, 2, 0x80, 0x80, 0x08, 1}), "unexpected EOF"},
      {"packed wrong wire type", B({0x3d, 0, 0, 0, 0}),
       "proto: wrong wireType = 5 for field Kinds"},
  };
  for (const Case& c : cases) {
    Node n;
    EXPECT_EQ(n.UnmarshalVT(c.in).Message(), c.error) << c.name;
  }
  // A group of an unknown field is skipped whole and kept; in skipped data the tenth byte of a
  // varint is not tested.
  Node g = Read<Node>(B({0xfb, 0x06, 0x08, 1, 0xfc, 0x06, 0xf8, 0x06, 0x80, 0x80, 0x80, 0x80, 0x80,
                         0x80, 0x80, 0x80, 0x80, 0x7f}));
  EXPECT_EQ(g.unknown_fields_.size(), 18u);
  // Sentinels compare by identity.
  Node n;
  EXPECT_EQ(n.UnmarshalVT(B({0x0a, 5})), proto::runtime::ErrUnexpectedEOF);

  // The other family words two errors differently.
  ost::family::Holder h;
  EXPECT_FALSE(h.UnmarshalVT(B({0x10, 1, 0x0a, 0})));  // this record keeps no unknown fields
  EXPECT_EQ(h.MarshalVT(), B({0x0a, 0}));
  ost::family::Envelope e;
  EXPECT_EQ(e.UnmarshalVT(B({0x80, 0x80, 0x80, 0x80, 0x40})).Message(),
            "proto: Envelope: illegal tag -2147483648 (wire type 0)");
  EXPECT_EQ(e.UnmarshalVT(B({0x1a, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})),
            proto::runtime::ErrInvalidLengthShort);
}

TEST(Binary, DeepNestingFailsCleanly) {
  // 20000 nested `child` records: the reader stops at its nesting limit with an error.
  std::string in;
  for (int i = 0; i < 20000; i++) {
    std::string len;
    uint64_t n = in.size();
    while (n >= 0x80) len += static_cast<char>((n & 0x7f) | 0x80), n >>= 7;
    len += static_cast<char>(n);
    in = "\x12" + len + in;
  }
  Node n;
  EXPECT_EQ(n.UnmarshalVT(in), proto::runtime::ErrMaxDepth);
}

TEST(Binary, BufferForms) {
  Node n;
  n.block_store_id = "abc";
  n.nums = {1, 300};
  std::string want = n.MarshalVT();
  std::vector<uint8_t> buf(want.size() + 4, 0xee);
  EXPECT_EQ(n.MarshalToVT(buf), want.size());
  EXPECT_EQ(std::string(buf.begin(), buf.begin() + want.size()), want);
  std::vector<uint8_t> back(want.size() + 4, 0xee);
  EXPECT_EQ(n.MarshalToSizedBufferVT(back), want.size());
  EXPECT_EQ(std::string(back.end() - want.size(), back.end()), want);
  // Generic interface.
  std::unique_ptr<proto::runtime::Message> copy = n.CloneMessageVT();
  EXPECT_TRUE(copy->EqualMessageVT(n));
  EXPECT_FALSE(copy->EqualMessageVT(Packet()));
  copy->Reset();
  EXPECT_EQ(copy->SizeVT(), 0u);
  // An empty input leaves the record unchanged.
  EXPECT_FALSE(n.UnmarshalVT(std::string_view()));
  EXPECT_EQ(n.MarshalVT(), want);
}

}  // namespace
}  // namespace ost::test

namespace ost::test {
namespace {

TEST(Names, FieldNamingRules) {
  Scalars m;
  EXPECT_EQ(m.UnmarshalVT(std::string("\x9a\x01\x00", 3)).Message(),
            "proto: wrong wireType = 2 for field DirectP2PDisabled");
  // Fields named like C++ keywords or like the generated code's locals work in every form.
  m.class_ = "c";
  m.p = 1;
  m.end = "e";
  m.key = "k";
  m.n = 2;
  m.direct_p2p_disabled = true;
  Scalars back;
  ASSERT_FALSE(back.UnmarshalVT(m.MarshalVT()));
  EXPECT_TRUE(back.EqualVT(m));
  EXPECT_EQ(*m.MarshalJSON(),
            R"({"directP2pDisabled":true,"class":"c","p":1,"end":"e","key":"k","n":2})");
  Scalars j;
  ASSERT_FALSE(j.UnmarshalJSON(*m.MarshalJSON()));
  EXPECT_TRUE(j.EqualVT(m));
  EXPECT_EQ(m.String(),
            "Scalars {direct_p2p_disabled: true class: \"c\" p: 1 end: \"e\" key: \"k\" n: 2}");
  EXPECT_EQ(m.GetClass(), "c");
}

}  // namespace
}  // namespace ost::test

namespace ost::test {
namespace {

TEST(Owned, MoveLeavesTheSourceAbsentEvenFromInsideTheTarget) {
  Node a, b;
  b.child = Node();
  b.child->block_store_id = "kept";
  a.child = Node();
  a.child->block_store_id = "replaced";
  a.child = std::move(b.child);
  EXPECT_FALSE(b.child);
  EXPECT_EQ(a.child->block_store_id, "kept");
  // The moved-from member lives inside the record that the assignment deletes.
  a.child->child = Node();
  a.child->child->block_store_id = "inner";
  a.child = std::move(a.child->child);
  EXPECT_EQ(a.child->block_store_id, "inner");
  EXPECT_FALSE(a.child->child);
}

}  // namespace
}  // namespace ost::test
