#include "db/block/byteslice/byteslice.h"

#include <gtest/gtest.h>

#include "db/block/cursor.h"
#include "db/block/memstore.h"

namespace db::block::byteslice {
namespace {

using base::context::Background;

TEST(ByteSlice, Variable) {
  ByteSlice empty;
  EXPECT_EQ(*empty.MarshalVT(), "");
  std::string buf = "abc";
  ASSERT_FALSE(empty.UnmarshalVT(buf));
  buf[0] = 'x';
  EXPECT_EQ(empty.GetBytes(), "abc");  // a copy of its own

  auto var = std::make_shared<std::string>("old");
  auto b = NewByteSlice(var);
  ASSERT_TRUE(b);
  ASSERT_FALSE(b->UnmarshalVT("new"));
  EXPECT_EQ(*var, "new");  // the maker's variable holds what was read
  *var = "changed";
  EXPECT_EQ(b->GetBytes(), "changed");
  EXPECT_FALSE(NewByteSlice(nullptr));
  EXPECT_FALSE(b->IsNil());

  auto clone = b->CloneBlock();
  ASSERT_TRUE(clone.has_value());
  *var = "later";
  EXPECT_EQ(*(*clone)->MarshalVT(), "changed");
  EXPECT_NE(AliasIdentity(clone->get()), AliasIdentity(b.get()));
  auto bare = ByteSlice().CloneBlock();
  EXPECT_FALSE(std::static_pointer_cast<ByteSlice>(*bare)->Variable());
}

TEST(ByteSlice, StoredAsItsBytes) {
  auto store = std::make_shared<MemStore>();
  auto [tx, root] = NewTransaction(store, nullptr, nullptr, nullptr);
  root.SetBlock(NewByteSlice(std::make_shared<std::string>("raw\0bytes")), true);
  auto w = tx->Write(Background(), false);
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(**store->GetBlock(Background(), *w.ref), std::string("raw\0bytes"));

  auto [tx2, at] = NewTransaction(store, nullptr, w.ref, nullptr);
  auto got = at.Unmarshal(Background(), NewByteSliceBlock);
  ASSERT_TRUE(got.has_value()) << got.error().Message();
  EXPECT_EQ(*(*got)->MarshalVT(), std::string("raw\0bytes"));
}

}  // namespace
}  // namespace db::block::byteslice
