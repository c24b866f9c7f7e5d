#include "db/bucket/store/rpc/rpc.h"

#include <gtest/gtest.h>

#include "proto/testing/forms.h"

namespace bucket::store::rpc {
namespace {

using proto::testing::Bytes;
using proto::testing::ExpectForms;
using proto::testing::Hex;

db::bucket::Config Conf(std::string id, uint32_t rev) {
  db::bucket::Config c;
  c.id = std::move(id);
  c.rev = rev;
  return c;
}

TEST(BucketStoreRecords, Forms) {
  GetBucketConfigRequest get;
  get.bucket_id = "abc";
  ExpectForms(get, {.hex = "0A 03 61 62 63",
                    .json = R"({"bucketId":"abc"})",
                    .text = R"(GetBucketConfigRequest {bucket_id: "abc"})"});
  GetBucketConfigRequest snake;
  ASSERT_FALSE(snake.UnmarshalJSON(R"({"bucket_id":"abc"})"));
  EXPECT_TRUE(snake.EqualVT(get));
  // An empty request is zero bytes and decodes back to one.
  ExpectForms(GetBucketConfigRequest(), {.hex = ""});

  ApplyBucketConfigResponse updated;
  updated.updated = true;
  ExpectForms(updated, {.hex = "08 01", .json = R"({"updated":true})"});
  ApplyBucketConfigResponse any;
  ASSERT_FALSE(any.UnmarshalVT(Bytes("08 07")));
  EXPECT_TRUE(any.updated);

  // A present empty configuration is written; an absent one is not, and the two differ.
  GetBucketConfigResponse empty;
  empty.config = db::bucket::Config();
  ExpectForms(empty, {.hex = "0A 00"});
  EXPECT_FALSE(empty.EqualVT(GetBucketConfigResponse()));

  ApplyBucketConfigResponse both;
  both.prev = Conf("b", 1);
  both.curr = Conf("b", 2);
  ExpectForms(both, {.hex = "12 05 0A 01 62 10 01 1A 05 0A 01 62 10 02",
                     .json = R"({"prev":{"id":"b","rev":1},"curr":{"id":"b","rev":2}})"});
  ListBucketInfoRequest list;
  list.bucket_id_re = "^b";
  ExpectForms(list, {.hex = "0A 02 5E 62", .json = R"({"bucketIdRe":"^b"})"});
}

// An absent list entry travels as an empty entry, but stays absent in JSON.
TEST(BucketStoreRecords, ListEntries) {
  ListBucketInfoResponse resp;
  resp.bucket_info.emplace_back(db::bucket::BucketInfo());
  resp.bucket_info.back()->config = Conf("b", 1);
  resp.bucket_info.emplace_back(nullptr);
  EXPECT_EQ(Hex(resp.MarshalVT()), "0A 07 0A 05 0A 01 62 10 01 0A 00");
  ListBucketInfoResponse back;
  ASSERT_FALSE(back.UnmarshalVT(resp.MarshalVT()));
  ASSERT_EQ(back.bucket_info.size(), 2u);
  EXPECT_TRUE(back.bucket_info[1]);
  // An absent entry equals an empty one.
  EXPECT_TRUE(back.EqualVT(resp));

  auto json = resp.MarshalJSON();
  ASSERT_TRUE(json.has_value());
  EXPECT_EQ(*json, R"({"bucketInfo":[{"config":{"id":"b","rev":1}},null]})");
  ListBucketInfoResponse from_json;
  ASSERT_FALSE(from_json.UnmarshalJSON(*json));
  ASSERT_EQ(from_json.bucket_info.size(), 2u);
  EXPECT_FALSE(from_json.bucket_info[1]);
  EXPECT_EQ(
      resp.String(),
      R"(ListBucketInfoResponse {bucket_info: [BucketInfo {config: Config {id: "b" rev: 1}}, BucketInfo {}]})");
}

TEST(BucketStoreRecords, Decoding) {
  struct Case {
    const char* hex;
    const char* want;
  } list_req[] = {
      {"08 01", "proto: wrong wireType = 0 for field BucketIdRe"},
      {"0C", "proto: ListBucketInfoRequest: wiretype end group for non-group"},
      {"00", "proto: ListBucketInfoRequest: illegal tag 0 (wire type 0)"},
      {"0A 05 61", "unexpected EOF"},
      {"12 FF FF FF FF FF FF FF FF FF 01", "proto: negative length found"},
  };
  for (const auto& c : list_req) {
    EXPECT_EQ(ListBucketInfoRequest().UnmarshalVT(Bytes(c.hex)).Message(), c.want) << c.hex;
  }
  EXPECT_EQ(ApplyBucketConfigResponse().UnmarshalVT(Bytes("0A 00")).Message(),
            "proto: wrong wireType = 2 for field Updated");
  EXPECT_EQ(ApplyBucketConfigResponse()
                .UnmarshalVT(Bytes("08 FF FF FF FF FF FF FF FF FF FF 01"))
                .Message(),
            "proto: integer overflow");
  EXPECT_EQ(GetBucketInfoResponse().UnmarshalVT(Bytes("08 00")).Message(),
            "proto: wrong wireType = 0 for field BucketInfo");

  // A repeated nested record merges; the last string wins; unknown fields come back last.
  ApplyBucketConfigRequest merged;
  ASSERT_FALSE(merged.UnmarshalVT(Bytes("0A 03 0A 01 61 0A 02 10 05")));
  EXPECT_EQ(merged.config->id, "a");
  EXPECT_EQ(merged.config->rev, 5u);
  GetBucketInfoRequest unknown;
  ASSERT_FALSE(unknown.UnmarshalVT(Bytes("38 05 0A 01 61 0A 01 62")));
  EXPECT_EQ(unknown.bucket_id, "b");
  EXPECT_EQ(Hex(unknown.MarshalVT()), "0A 01 62 38 05");
  EXPECT_TRUE(unknown.CloneVT().EqualVT(unknown));
  EXPECT_FALSE(unknown.EqualVT(GetBucketInfoRequest()));
}

TEST(BucketStoreRecords, BucketIdRe) {
  ListBucketInfoRequest req;
  auto none = ParseBucketIdRe(req);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(*none);
  req.bucket_id_re = R"(\p{Greek}+)";
  auto greek = ParseBucketIdRe(req);
  ASSERT_TRUE(greek.has_value() && *greek);
  EXPECT_TRUE(re2::RE2::PartialMatch("b-αβ", **greek));
  req.bucket_id_re = "(";
  EXPECT_FALSE(ParseBucketIdRe(req).has_value());
}

}  // namespace
}  // namespace bucket::store::rpc
