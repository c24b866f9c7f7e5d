#include "net/hash/hash.h"

#include <gtest/gtest.h>

namespace net::hash {
namespace {

std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) {
    out += static_cast<char>(std::stoi(std::string(h.substr(i, 2)), nullptr, 16));
  }
  return out;
}

TEST(Hash, KnownDigestsAndTextForms) {
  struct Case {
    HashType type;
    std::string digest_hex;
    std::string text;
  };
  const Case cases[] = {
      {HashType_SHA256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad",
       "4XTTMDgwrrQd4FcaeT4pJgjkAso2uS4FNVqq52njuEs2VC3Fa"},
      {HashType_SHA1, "a9993e364706816aba3e25717850c26c9cd0d89d",
       "jLtQTMBNhTBoM6ZZLph4LrdsaZYZ9vTe"},
      {HashType_BLAKE3, "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85",
       "4Xf2fdsLfG6wSd9SBc4YJbkJn9nD7ckAQkEi9bmmoLu1sG9wr"},
  };
  for (const Case& c : cases) {
    auto h = Sum(c.type, "abc");
    ASSERT_TRUE(h) << String(c.type);
    EXPECT_EQ(h->hash, Unhex(c.digest_hex));
    EXPECT_EQ(MarshalString(&*h), c.text);
    EXPECT_EQ(MarshalDigest(&*h), h->MarshalVT());
    EXPECT_FALSE(Validate(&*h));

    Hash back;
    ASSERT_FALSE(ParseFromB58(&back, c.text));
    EXPECT_TRUE(CompareHash(&back, &*h));

    // The streaming hasher agrees with the one-shot digest.
    auto hasher = BuildHasher(c.type);
    ASSERT_TRUE(hasher);
    (*hasher)->Write(std::string_view("a"));
    (*hasher)->Write(std::string_view("bc"));
    std::string streamed;
    (*hasher)->Sum(streamed);
    EXPECT_EQ(streamed, h->hash);
    EXPECT_EQ((*hasher)->Size(), GetHashLen(c.type));
  }
  // Every SHA-256 record's text has 49 characters and starts the same way.
  auto other = Sum(HashType_SHA256, std::string(1000, 'z'));
  EXPECT_EQ(MarshalString(&*other).size(), 49u);
  EXPECT_EQ(MarshalString(&*other).substr(0, 5), "4XTTM");
}

TEST(Hash, UnknownAndZeroTypes) {
  auto zero = Sum(HashType_UNKNOWN, "abc");
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Message(), "hash type unknown: HashType_UNKNOWN");
  EXPECT_TRUE(base::errors::Is(zero.error(), ErrUnsupportedHashType));
  EXPECT_FALSE(Validate(HashType_UNKNOWN));
  EXPECT_FALSE(BuildHasher(HashType_UNKNOWN));

  HashType seven = HashType(7);
  EXPECT_EQ(String(seven), "7");
  Error err = Validate(seven);
  EXPECT_EQ(err.Message(), "hash type unknown: 7");
  EXPECT_TRUE(base::errors::Is(err, ErrUnsupportedHashType));
  const auto* typed = base::errors::As<UnsupportedHashTypeError>(err);
  ASSERT_NE(typed, nullptr);
  EXPECT_EQ(typed->hash_type(), seven);
  EXPECT_EQ(GetHashLen(seven), 0u);
  EXPECT_EQ(Validate(&(const Hash&)NewHash(seven, "")).Message(), "hash type unknown: 7");
}

TEST(Hash, ValidateChecksTheDigestLength) {
  struct Case {
    const Hash* h;
    std::string want;
  };
  Hash sha1_long = NewHash(HashType_SHA1, std::string(32, 'x'));
  Hash zero_with_bytes = NewHash(HashType_UNKNOWN, "ab");
  Hash zero_empty;
  Hash sha256_ok = NewHash(HashType_SHA256, std::string(32, 'x'));
  const Case cases[] = {
      {&sha1_long, "expected hash length 20 != 32"},
      {&zero_with_bytes, "expected hash length 0 != 2"},
      {&zero_empty, ""},
      {nullptr, ""},
      {&sha256_ok, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Validate(c.h).Message(), c.want);
}

TEST(Hash, VerifyData) {
  auto h = Sum(HashType_SHA256, "right");
  auto [digest, err] = VerifyData(&*h, "right");
  EXPECT_FALSE(err);
  EXPECT_EQ(digest, h->hash);

  auto [other, mismatch] = VerifyData(&*h, "wrong");
  EXPECT_EQ(mismatch, ErrHashMismatch);
  EXPECT_EQ(other, Sum(HashType_SHA256, "wrong")->hash);

  auto [none, unsupported] = VerifyData(nullptr, "x");
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(base::errors::Is(unsupported, ErrUnsupportedHashType));
}

TEST(Hash, NullEmptyCompareAndClone) {
  Hash empty;
  EXPECT_TRUE(CompareHash(nullptr, nullptr));
  EXPECT_FALSE(CompareHash(nullptr, &empty));
  EXPECT_FALSE(CompareHash(&empty, nullptr));
  EXPECT_TRUE(IsEmpty(nullptr));
  EXPECT_TRUE(IsEmpty(&empty));
  EXPECT_TRUE(IsNil(nullptr));
  EXPECT_EQ(MarshalString(nullptr), "");
  EXPECT_EQ(MarshalDigest(nullptr), "");
  EXPECT_EQ(Clone(nullptr), nullptr);

  Hash h = NewHash(HashType_SHA1, std::string(20, 'q'));
  h.unknown_fields_ = std::string("\x18\x01", 2);
  Hash plain = NewHash(HashType_SHA1, std::string(20, 'q'));
  EXPECT_TRUE(CompareHash(&h, &plain));  // kept unknown bytes do not count
  EXPECT_FALSE(h.EqualVT(plain));        // but the record's own equality sees them
  auto copy = Clone(&h);
  EXPECT_TRUE(copy->EqualVT(plain));
  Hash other_type = NewHash(HashType_BLAKE3, std::string(20, 'q'));
  EXPECT_FALSE(CompareHash(&h, &other_type));
}

TEST(Hash, ParseErrorsComeBackUnchanged) {
  Hash h;
  EXPECT_TRUE(ParseFromB58(&h, "0OIl"));  // not base58
  // 0x10 0x01: field 2 with the varint wire type.
  EXPECT_EQ(h.UnmarshalVT(std::string("\x10\x01", 2)).Message(),
            "proto: wrong wireType = 0 for field Hash");
}

TEST(Hash, Json) {
  Hash h = NewHash(HashType_SHA256, "ab");
  auto json = h.MarshalJSON();
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, R"({"hashType":"HashType_SHA256","hash":"YWI="})");
  for (std::string_view in : {R"({"hash_type":"HashType_SHA1","hash":"YWI="})",
                              R"({"hashType":2,"hash":"YWI=","other":[1]})"}) {
    Hash back;
    ASSERT_FALSE(back.UnmarshalJSON(in)) << in;
    EXPECT_EQ(back.hash_type, HashType_SHA1);
    EXPECT_EQ(back.hash, "ab");
  }
  Hash bad;
  EXPECT_NE(
      bad.UnmarshalJSON(R"({"hashType":"SHA9"})").Message().find("could not read HashType enum: "),
      std::string::npos);
}

}  // namespace
}  // namespace net::hash
