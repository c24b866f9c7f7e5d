#include <gtest/gtest.h>

#include "db/block/rpc/rpc.pb.h"
#include "proto/testing/forms.h"

namespace block::rpc {
namespace {

using proto::testing::Bytes;
using proto::testing::ExpectForms;
using proto::testing::Hex;

TEST(BlockStoreRecords, PropertyAndSyncForms) {
  GetHashTypeResponse ht;
  ht.hash_type = net::hash::HashType_SHA256;
  ExpectForms(ht, {.hex = "08 01", .json = R"({"hashType":"HashType_SHA256"})"});
  for (const char* json : {R"({"hash_type":1})", R"({"hashType":"1"})", R"({"hashType":1})"}) {
    GetHashTypeResponse back;
    EXPECT_FALSE(back.UnmarshalJSON(json)) << json;
    EXPECT_EQ(back.hash_type, net::hash::HashType_SHA256) << json;
  }
  ExpectForms(GetHashTypeResponse(), {.hex = ""});

  GetSupportedFeaturesResponse feat;
  feat.features = static_cast<db::block::StoreFeature>(34);
  ExpectForms(feat, {.hex = "08 22",
                     .json = R"({"features":"34"})",
                     .text = "GetSupportedFeaturesResponse {features: 34}"});

  SyncResponse sync;
  sync.fenced = true;
  ExpectForms(sync, {.hex = "08 01"});
  SyncResponse failed;
  failed.error = "x";
  ExpectForms(failed, {.hex = "12 01 78"});
  sync.error = "x";
  EXPECT_EQ(sync.String(), R"(SyncResponse {fenced: true error: "x"})");
  EXPECT_EQ(SyncRequest().String(), "SyncRequest {}");

  SyncResponse two;
  EXPECT_FALSE(two.UnmarshalVT(Bytes("08 02")));
  EXPECT_TRUE(two.fenced);
  base::errors::Error err = SyncResponse().UnmarshalVT(Bytes("0A 00"));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "proto: wrong wireType = 2 for field Fenced");

  // An unknown field survives a round trip and counts for equality.
  GetHashTypeRequest unknown;
  EXPECT_FALSE(unknown.UnmarshalVT(Bytes("38 05")));
  EXPECT_EQ(Hex(unknown.MarshalVT()), "38 05");
  EXPECT_FALSE(unknown.EqualVT(GetHashTypeRequest()));
  EXPECT_TRUE(unknown.CloneVT().EqualVT(unknown));
}

TEST(BlockStoreRecords, WriteMessages) {
  ExpectForms(PutBlockRequest(), {.hex = ""});
  PutBlockRequest with_opts;
  with_opts.put_opts = db::block::PutOpts();
  ExpectForms(with_opts, {.hex = "12 00"});
  EXPECT_FALSE(with_opts.EqualVT(PutBlockRequest()));
  PutBlockRequest snake;
  EXPECT_FALSE(snake.UnmarshalJSON(R"({"put_opts":{"sync":true}})"));
  ASSERT_TRUE(snake.put_opts);
  EXPECT_TRUE(snake.put_opts->sync);
  EXPECT_EQ(*snake.MarshalJSON(), R"({"putOpts":{"sync":true}})");

  PutBlockResponse existed;
  existed.existed = true;
  ExpectForms(existed, {.hex = "10 01"});
  existed.error = "e";
  EXPECT_EQ(Hex(existed.MarshalVT()), "10 01 1A 01 65");
  EXPECT_EQ(PutBlockResponse().UnmarshalVT(Bytes("12 00")).Message(),
            "proto: wrong wireType = 2 for field Existed");
  PutBlockResponse empty_ref;
  empty_ref.ref = db::block::BlockRef();
  EXPECT_EQ(*empty_ref.MarshalJSON(), R"({"ref":null})");
  PutBlockResponse back;
  EXPECT_FALSE(back.UnmarshalJSON(R"({"ref":null})"));
  EXPECT_FALSE(back.ref);

  PutBlockBatchResponse flags;
  flags.existed = {true, false, true};
  ExpectForms(flags, {.hex = "12 03 01 00 01"});
  PutBlockBatchResponse unpacked;
  EXPECT_FALSE(unpacked.UnmarshalVT(Bytes("10 01 10 00 10 01")));
  EXPECT_TRUE(unpacked.EqualVT(flags));
  PutBlockBatchResponse null_list;
  EXPECT_FALSE(null_list.UnmarshalJSON(R"({"existed":null})"));
  EXPECT_TRUE(null_list.existed.empty());

  PutBlockBatchRequest absent_entry;
  absent_entry.entries.emplace_back();
  EXPECT_EQ(Hex(absent_entry.MarshalVT()), "0A 00");
  PutBlockBatchRequest read;
  EXPECT_FALSE(read.UnmarshalVT(Bytes("0A 00")));
  EXPECT_TRUE(read.EqualVT(absent_entry));

  RmBlockRequest rm;
  EXPECT_FALSE(rm.UnmarshalVT(Bytes("4A 01 7A 0A 00")));
  EXPECT_EQ(Hex(rm.MarshalVT()), "0A 00 4A 01 7A");
  RmBlockRequest plain;
  plain.ref = db::block::BlockRef();
  EXPECT_FALSE(rm.EqualVT(plain));
  EXPECT_EQ(rm.String(), "RmBlockRequest {ref: BlockRef {}}");
}

TEST(BlockStoreRecords, ReadMessages) {
  StatBlockResponse minus;
  minus.size = -1;
  ExpectForms(minus, {.hex = "10 FF FF FF FF FF FF FF FF FF 01", .json = R"({"size":"-1"})"});
  GetBlockExistsBatchResponse ex;
  ex.exists = {true, false, true};
  ExpectForms(ex, {.hex = "0A 03 01 00 01", .json = R"({"exists":[true,false,true]})"});
  GetBlockExistsBatchResponse mixed;
  EXPECT_FALSE(mixed.UnmarshalVT(Bytes("08 01 0A 02 00 05")));
  EXPECT_EQ(mixed.exists, (std::vector<bool>{true, false, true}));

  GetBlockRequest req;
  EXPECT_FALSE(req.UnmarshalJSON(R"({"with_refs":true,"background":true,"other":[1,2]})"));
  EXPECT_TRUE(req.with_refs && req.background);
  EXPECT_EQ(GetBlockRequest().UnmarshalVT(Bytes("00 01")).Message(),
            "proto: GetBlockRequest: illegal tag 0 (wire type 0)");
  EXPECT_EQ(GetBlockResponse().UnmarshalVT(Bytes("2A 00")).Message(),
            "proto: wrong wireType = 2 for field RefsKnown");
}

}  // namespace
}  // namespace block::rpc
