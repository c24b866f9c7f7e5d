// The small record types: the example block and graph quads.
#include "db/block/mock/mock.h"

#include <gtest/gtest.h>

#include "db/block/graph_test_blocks.h"
#include "db/block/memstore.h"
#include "db/block/quad/quad.h"
#include "proto/testing/forms.h"

namespace db::block {
namespace {

using base::context::Background;
using proto::testing::Bytes;
using proto::testing::Hex;
using quad::Quad;

TEST(Example, TypedDecoding) {
  EXPECT_EQ(mock::ExampleBlock().DecodedBlockCacheTypeKey(), "db/block/mock.Example");

  auto store = std::make_shared<MemStore>();
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  mock::Example ex;
  ex.msg = "hello";
  root.SetBlock(std::make_shared<mock::ExampleBlock>(ex), true);
  auto w = tx->Write(Background(), false);
  ASSERT_FALSE(w.err) << w.err.Message();

  auto [tx2, at] = NewTransaction(store, nullptr, w.ref, nullptr);
  auto got = mock::UnmarshalExample(Background(), at);
  ASSERT_TRUE(got.has_value() && *got) << got.error().Message();
  EXPECT_EQ((*got)->rec.msg, "hello");
  EXPECT_FALSE(*mock::UnmarshalExample(Background(), Cursor()));

  // A cursor that already holds another block type.
  auto [tx3, other] = NewTransaction(store, nullptr, nullptr, nullptr);
  other.SetBlock(std::make_shared<graphtest::TreeBlock>("t"), true);
  EXPECT_EQ(mock::UnmarshalExample(Background(), other).error(), ErrUnexpectedType);
}

TEST(Quad, Forms) {
  Quad q;
  q.subject = "s";
  q.predicate = "p";
  q.obj = "o";
  EXPECT_FALSE(quad::IsEmpty(&q));
  proto::testing::ExpectForms(q, {.hex = "0A 01 73 12 01 70 1A 01 6F",
                                  .json = R"({"subject":"s","predicate":"p","obj":"o"})",
                                  .text = R"(Quad {subject: "s" predicate: "p" obj: "o"})"});
  q.obj.clear();
  q.label = "l";
  EXPECT_TRUE(quad::IsEmpty(&q));
  EXPECT_TRUE(quad::IsEmpty(nullptr));

  Quad label_only;
  label_only.label = "lab";
  EXPECT_EQ(Hex(label_only.MarshalVT()), "22 03 6C 61 62");
  EXPECT_EQ(Quad().MarshalVT(), "");
  EXPECT_EQ(Quad().String(), "Quad {}");
}

TEST(Quad, Decoding) {
  Quad q;
  ASSERT_FALSE(q.UnmarshalVT(Bytes("0A 01 73 48 07 22 01 6C")));
  EXPECT_EQ(Hex(q.MarshalVT()), "0A 01 73 22 01 6C 48 07");  // field 9 kept, written last
  auto clone = quad::Clone(&q);
  ASSERT_TRUE(clone);
  EXPECT_EQ(Hex(clone->MarshalVT()), "0A 01 73 22 01 6C");
  EXPECT_FALSE(quad::Clone(nullptr));

  struct Case {
    const char* hex;
    const char* err;
  } cases[] = {
      {"08 00", "proto: wrong wireType = 0 for field Subject"},
      {"10 00", "proto: wrong wireType = 0 for field Predicate"},
      {"1D 00 00 00 00", "proto: wrong wireType = 5 for field Obj"},
      {"20 00", "proto: wrong wireType = 0 for field Label"},
      {"0C", "proto: Quad: wiretype end group for non-group"},
      {"02", "proto: Quad: illegal tag 0 (wire type 2)"},
      {"0A 05 61", "unexpected EOF"},
      {"0A FF FF FF FF FF FF FF FF FF 01", "proto: negative length found"},
  };
  for (const Case& c : cases) {
    Quad bad;
    EXPECT_EQ(bad.UnmarshalVT(Bytes(c.hex)).Message(), c.err) << c.hex;
  }
  mock::Example ex;
  EXPECT_EQ(ex.UnmarshalVT(Bytes("08 00")).Message(), "proto: wrong wireType = 0 for field Msg");
  EXPECT_EQ(ex.UnmarshalVT(Bytes("0C")).Message(),
            "proto: Example: wiretype end group for non-group");
}

}  // namespace
}  // namespace db::block
