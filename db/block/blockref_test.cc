#include "db/block/blockref.h"

#include <gtest/gtest.h>

#include "base/errors/errors.h"
#include "db/block/block.h"
#include "net/hash/hash.h"
#include "proto/testing/forms.h"

namespace db::block {
namespace {

namespace errors = base::errors;
namespace hash = net::hash;
using proto::testing::Bytes;
using proto::testing::Hex;

constexpr const char* kSha256Abc =
    "BA 78 16 BF 8F 01 CF EA 41 41 40 DE 5D AE 22 23 B0 03 61 A3 96 17 7A 9C B4 10 FF 61 F2 00 15 "
    "AD";
constexpr const char* kBlake3Abc =
    "64 37 B3 AC 38 46 51 33 FF B6 3B 75 27 3A 8D B5 48 C5 58 46 5D 79 DB 03 FD 35 9C 6C D5 BD 9D "
    "85";
constexpr const char* kSha1Abc = "A9 99 3E 36 47 06 81 6A BA 3E 25 71 78 50 C2 6C 9C D0 D8 9D";

BlockRef MakeRef(HashType t, std::string digest) {
  BlockRef r;
  r.hash = hash::NewHash(t, std::move(digest));
  return r;
}

TEST(BlockRef, BuildPicksTheHashType) {
  struct Case {
    const char* name;
    PutOpts opts;
    bool with_opts;
    HashType want_type;
    const char* want_digest;
  } cases[] = {
      {"no options", {}, false, hash::HashType_SHA256, kSha256Abc},
      {"hash_type",
       [] {
         PutOpts o;
         o.hash_type = hash::HashType_BLAKE3;
         return o;
       }(),
       true, hash::HashType_BLAKE3, kBlake3Abc},
      {"forced type wins",
       [] {
         PutOpts o;
         o.hash_type = hash::HashType_BLAKE3;
         o.force_block_ref.emplace().hash.emplace().hash_type = hash::HashType_SHA1;
         return o;
       }(),
       true, hash::HashType_SHA1, kSha1Abc},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto ref = BuildBlockRef("abc", c.with_opts ? &c.opts : nullptr);
    ASSERT_TRUE(ref) << ref.error().Message();
    EXPECT_EQ(ref->GetHash().GetHashType(), c.want_type);
    EXPECT_EQ(Hex(ref->GetHash().hash), c.want_digest);
  }
  PutOpts bad;
  bad.hash_type = HashType(7);
  auto ref = BuildBlockRef("abc", &bad);
  ASSERT_FALSE(ref);
  EXPECT_TRUE(errors::Is(ref.error(), hash::ErrUnsupportedHashType));
}

TEST(BlockRef, KeyAndTextForms) {
  auto ref = BuildBlockRef("abc", nullptr);
  ASSERT_TRUE(ref);
  std::string key = MarshalKey(&*ref);
  EXPECT_EQ(Hex(key), std::string("0A 24 08 01 12 20 ") + kSha256Abc);

  BlockRef sha1 = MakeRef(hash::HashType_SHA1, std::string(Bytes(kSha1Abc)));
  EXPECT_EQ(Hex(MarshalKey(&sha1)), std::string("0A 18 08 02 12 14 ") + kSha1Abc);

  auto back = UnmarshalBlockRefB58(MarshalString(&*ref));
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_TRUE(back->has_value());
  EXPECT_TRUE(EqualsRef(&**back, &*ref));

  auto none = UnmarshalBlockRefB58("");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());

  BlockRef short_digest = MakeRef(hash::HashType_SHA256, std::string(31, 'x'));
  auto bad = UnmarshalBlockRefB58(MarshalString(&short_digest));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "expected hash length 32 != 31");

  EXPECT_EQ(MarshalString(nullptr), "");
  EXPECT_EQ(MarshalLog(nullptr), "<nil>");
}

// The text form is capped before it is decoded (decoding is quadratic in the length), in the
// plain reader as in the JSON one.
TEST(BlockRef, LongTextIsRefusedBeforeDecoding) {
  auto ref = BuildBlockRef("abc", nullptr);
  std::string text = MarshalString(&*ref);
  // Leading "1"s are zero bytes: the text decodes to the key behind zero bytes, which the record
  // reader refuses, but only after decoding.
  std::string padded = std::string(kMaxBlockRefText - text.size(), '1') + text;
  auto at_cap = UnmarshalBlockRefB58(padded);
  ASSERT_FALSE(at_cap);
  EXPECT_NE(at_cap.error(), ErrBlockRefTextTooLong);
  for (size_t n : {kMaxBlockRefText + 1, size_t{1} << 20}) {
    std::string long_text = std::string(n - text.size(), '1') + text;
    auto got = UnmarshalBlockRefB58(long_text);
    ASSERT_FALSE(got) << n;
    EXPECT_EQ(got.error(), ErrBlockRefTextTooLong) << n;
    BlockRef into;
    EXPECT_EQ(ParseFromB58(&into, long_text), ErrBlockRefTextTooLong) << n;
    BlockRef from_json;
    EXPECT_TRUE(from_json.UnmarshalJSON("\"" + long_text + "\""));
  }
}

TEST(BlockRef, Validate) {
  BlockRef no_digest = MakeRef(hash::HashType_SHA256, "");
  BlockRef type0_digest = MakeRef(hash::HashType_UNKNOWN, "x");
  BlockRef no_hash;
  struct Case {
    const char* name;
    const BlockRef* ref;
    bool allow_empty;
    const char* want;  // null: valid
  } cases[] = {
      {"no digest", &no_digest, false, "empty block reference"},
      {"no digest, empty allowed", &no_digest, true, "expected hash length 32 != 0"},
      {"absent, empty allowed", nullptr, true, nullptr},
      {"no hash, empty allowed", &no_hash, true, nullptr},
      {"absent", nullptr, false, "empty block reference"},
      {"type 0 with digest, empty allowed", &type0_digest, true, "expected hash length 0 != 1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Error err = Validate(c.ref, c.allow_empty);
    if (!c.want) {
      EXPECT_FALSE(err) << err.Message();
    } else {
      EXPECT_EQ(err.Message(), c.want);
    }
  }
  EXPECT_TRUE(errors::Is(Validate(&no_digest, false), ErrEmptyBlockRef));
}

TEST(BlockRef, VerifyData) {
  auto ref = BuildBlockRef("abc", nullptr);
  ASSERT_TRUE(ref);
  EXPECT_FALSE(VerifyData(&*ref, "abc", true));
  EXPECT_TRUE(errors::Is(VerifyData(nullptr, "abc", false), ErrEmptyBlockRef));

  Error plain = VerifyData(&*ref, "abd", false);
  EXPECT_TRUE(plain == hash::ErrHashMismatch);

  auto other = BuildBlockRef("abd", nullptr);
  Error described = VerifyData(&*ref, "abd", true);
  EXPECT_EQ(described.Message(), "expected block " + MarshalLog(&*ref) + " but got " +
                                     MarshalLog(&*other) + ": hash mismatch");
  EXPECT_TRUE(errors::Is(described, hash::ErrHashMismatch));
}

TEST(BlockRef, OrderAndCopies) {
  BlockRef empty;
  BlockRef a1 = MakeRef(hash::HashType_SHA256, std::string(32, '\xff'));
  BlockRef b1 = MakeRef(hash::HashType_SHA256, std::string(32, '\x01'));
  BlockRef c3 = MakeRef(hash::HashType_BLAKE3, std::string(32, '\x00'));
  EXPECT_FALSE(LessThan(&empty, &a1));
  EXPECT_FALSE(LessThan(nullptr, nullptr));
  EXPECT_TRUE(LessThan(&a1, &empty));
  EXPECT_TRUE(LessThan(&a1, &c3));
  EXPECT_FALSE(LessThan(&c3, &a1));
  EXPECT_TRUE(LessThan(&b1, &a1));  // digests compare as unsigned bytes

  a1.unknown_fields_ = "\x18\x01";
  RefPtr copy = Clone(&a1);
  EXPECT_TRUE(copy->unknown_fields_.empty());
  EXPECT_FALSE(EqualsRef(copy.get(), &a1));  // unknown bytes count
  EXPECT_EQ(copy->GetHash().hash, a1.GetHash().hash);
  EXPECT_NE(copy->GetHash().hash.data(), a1.GetHash().hash.data());
  EXPECT_EQ(Clone(nullptr), nullptr);
  EXPECT_TRUE(EqualsRef(nullptr, nullptr));
  EXPECT_FALSE(EqualsRef(&b1, nullptr));

  const BlockRef* list[] = {&b1, nullptr, &c3};
  auto cloned = CloneBlockRefs(list);
  ASSERT_EQ(cloned.size(), 3u);
  EXPECT_TRUE(EqualsRef(cloned[0].get(), &b1));
  EXPECT_FALSE(cloned[1]);
  EXPECT_TRUE(EqualsRef(cloned[2].get(), &c3));
}

TEST(BlockRef, AsBlock) {
  RefBlock blk;
  BlockRef r = MakeRef(hash::HashType_SHA256, std::string(32, 'r'));
  EXPECT_FALSE(blk.ApplyBlockRef(2, &r));
  EXPECT_FALSE(blk.rec.hash);
  EXPECT_FALSE(blk.ApplyBlockRef(1, &r));
  EXPECT_TRUE(EqualsRef(&blk.rec, &r));
  EXPECT_NE(blk.rec.GetHash().hash.data(), r.GetHash().hash.data());
  auto refs = blk.GetBlockRefs();
  ASSERT_TRUE(refs);
  EXPECT_TRUE(refs->empty());
}

TEST(BlockRef, Json) {
  auto ref = BuildBlockRef("abc", nullptr);
  ASSERT_TRUE(ref);
  auto json = ref->MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, "\"" + MarshalString(&*ref) + "\"");
  BlockRef back;
  ASSERT_FALSE(back.UnmarshalJSON(*json));
  EXPECT_TRUE(EqualsRef(&back, &*ref));

  EXPECT_EQ(BlockRef().MarshalJSON().value_or("?"), "null");

  BlockRef obj = *ref;
  ASSERT_FALSE(obj.UnmarshalJSON(R"({"other": [1, {"x": 2}], "hash": null})"));
  EXPECT_FALSE(obj.hash);

  BlockRef from_obj;
  ASSERT_FALSE(
      from_obj.UnmarshalJSON(R"({"hash": {"hashType": "HashType_SHA1", "hash": "AAAA"}})"));
  EXPECT_EQ(from_obj.GetHash().GetHashType(), hash::HashType_SHA1);

  PutOpts opts;
  Error err = opts.UnmarshalJSON(R"({"forceBlockRef": "0OIl"})");
  EXPECT_TRUE(err);
}

}  // namespace
}  // namespace db::block
