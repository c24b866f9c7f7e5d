#include "db/bucket/objectref.h"

#include <gtest/gtest.h>

#include "proto/testing/forms.h"

namespace db::bucket {
namespace {

using proto::testing::Bytes;
using proto::testing::Hex;

block::BlockRef Ref(std::string_view data) { return *block::BuildBlockRef(data, nullptr); }

ObjectRef WithRoot(std::string_view data) {
  ObjectRef r;
  r.root_ref = Ref(data);
  return r;
}

TEST(ObjectRef, Emptiness) {
  ObjectRef none;
  EXPECT_TRUE(GetEmpty(nullptr));
  EXPECT_TRUE(GetEmpty(&none));
  EXPECT_TRUE(EqualsRef(nullptr, &none));
  EXPECT_EQ(MarshalB58(nullptr), "");
  EXPECT_EQ(MarshalB58(&none), "");

  ObjectRef bucket_only;
  bucket_only.bucket_id = "b";
  EXPECT_TRUE(GetEmpty(&bucket_only));
  EXPECT_FALSE(Validate(&bucket_only));
  EXPECT_FALSE(EqualsRef(&bucket_only, &none));

  ObjectRef stepless;
  stepless.transform_conf.emplace();
  EXPECT_TRUE(GetEmpty(&stepless));
  EXPECT_FALSE(EqualsRef(&stepless, &none));
}

TEST(ObjectRef, Equality) {
  ObjectRef a = WithRoot("a"), b = WithRoot("b");
  a.transform_conf_ref = Ref("conf");
  b.transform_conf_ref = Ref("conf");
  EXPECT_TRUE(EqualsRefIgnoreRootRef(&a, &b));
  EXPECT_FALSE(EqualsRef(&a, &b));
  ObjectRef empty;
  EXPECT_FALSE(EqualsRef(&a, &empty));
  EXPECT_FALSE(EqualsRefIgnoreRootRef(&a, &empty));
}

TEST(ObjectRef, TextAndBinaryForms) {
  ObjectRef r = WithRoot("root");
  r.bucket_id = "b";
  std::string bin = r.MarshalVT();
  EXPECT_EQ(Hex(bin).substr(0, 23), "0A 26 0A 24 08 01 12 20");
  std::string text = MarshalB58(&r);
  ObjectRef back;
  ASSERT_FALSE(UnmarshalB58(&back, text));
  EXPECT_TRUE(back.EqualVT(r));
  ASSERT_FALSE(UnmarshalB58(&back, ""));
  EXPECT_TRUE(GetEmpty(&back));
  EXPECT_TRUE(ParseFromB58(&back, ""));

  // ParseFromB58 keeps fields the text does not carry.
  ObjectRef keep;
  keep.bucket_id = "kept";
  ObjectRef root_only = WithRoot("root");
  ASSERT_FALSE(ParseFromB58(&keep, MarshalB58(&root_only)));
  EXPECT_EQ(keep.bucket_id, "kept");
  EXPECT_TRUE(keep.root_ref);

  // The JSON string form and the object form read to equal records.
  ObjectRef from_text, from_object;
  ASSERT_FALSE(from_text.UnmarshalJSON("\"" + text + "\""));
  auto json = r.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_NE(json->find("\"bucketId\":\"b\""), std::string::npos);
  ASSERT_FALSE(from_object.UnmarshalJSON(*json));
  EXPECT_TRUE(from_text.EqualVT(from_object));
  ObjectRef snake;
  ASSERT_FALSE(snake.UnmarshalJSON(R"({"bucket_id":"x","root_ref":null})"));
  EXPECT_EQ(snake.bucket_id, "x");
  // An empty reference writes as no reference, so the JSON written reads back to itself.
  ObjectRef empty_root;
  ASSERT_FALSE(empty_root.UnmarshalJSON(R"({"root_ref":{}})"));
  auto once = empty_root.MarshalJSON();
  ASSERT_TRUE(once.has_value());
  EXPECT_EQ(*once, "{}");

  EXPECT_EQ(ObjectRef().UnmarshalVT(Bytes("10 00")).Message(),
            "proto: wrong wireType = 0 for field BucketId");
}

TEST(ObjectRef, CloneAndValidate) {
  ObjectRef r = WithRoot("x");
  r.unknown_fields_ = Bytes("48 01");
  EXPECT_TRUE(Clone(&r)->unknown_fields_.empty());
  EXPECT_FALSE(r.CloneVT().unknown_fields_.empty());
  EXPECT_FALSE(Clone(nullptr));

  ObjectRef bad = WithRoot("x");
  bad.root_ref->hash->hash.pop_back();
  EXPECT_TRUE(Validate(&bad));
  ObjectRef untyped = WithRoot("x");
  untyped.root_ref->hash->hash_type = net::hash::HashType_UNKNOWN;
  EXPECT_FALSE(Validate(&untyped));
}

TEST(ObjectRef, InTheBlockGraph) {
  proto::runtime::Owned<ObjectRef> place;
  auto ctor = NewObjectRefSubBlockCtor(&place);
  EXPECT_TRUE(ctor(false)->IsNil());
  auto sub = ctor(true);
  ASSERT_TRUE(place);
  EXPECT_FALSE(sub->IsNil());
  EXPECT_EQ(sub->BlockAliasIdentity(), place.get());

  auto* refs = dynamic_cast<block::BlockWithRefs*>(sub.get());
  ASSERT_TRUE(refs);
  block::BlockRef root = Ref("root");
  EXPECT_FALSE(refs->ApplyBlockRef(1, &root));
  EXPECT_FALSE(refs->ApplyBlockRef(2, &root));
  EXPECT_TRUE(block::EqualsRef(place->root_ref.get(), &root));
  EXPECT_EQ(refs->GetBlockRefs()->size(), 2u);
  EXPECT_TRUE(refs->GetBlockRefCtor(3));
  EXPECT_FALSE(refs->GetBlockRefCtor(1));
  place->bucket_id = "b";
  auto only3 = *refs->GetBlockRefs();
  EXPECT_EQ(only3.size(), 1u);
  EXPECT_TRUE(only3.contains(3));
}

}  // namespace
}  // namespace db::bucket
