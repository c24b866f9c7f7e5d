#include <gtest/gtest.h>

#include <string>

#include "db/kvtx/rpc/rpc.pb.h"
#include "proto/testing/forms.h"

namespace kvtx::rpc {
namespace {

using proto::testing::Bytes;
using proto::testing::ExpectForms;
using proto::testing::Hex;

const std::string kSnap = "kvtx snapshot is invalid";
const std::string kSnapHex = Hex(kSnap);

KvtxTransactionRequest InitReq(bool write) {
  KvtxTransactionRequest r;
  KvtxTransactionInit init;
  init.write = write;
  r.body = KvtxTransactionRequest_Init{std::move(init)};
  return r;
}

TEST(KvtxRecords, TransactionForms) {
  ExpectForms(InitReq(true), {.hex = "0A 02 08 01",
                              .json = R"({"init":{"write":true}})",
                              .text = "KvtxTransactionRequest {init: KvtxTransactionInit {write: true}}"});
  ExpectForms(InitReq(false), {.hex = "0A 00", .json = R"({"init":{}})"});
  KvtxTransactionRequest bare;
  bare.body = KvtxTransactionRequest_Init{};
  ExpectForms(bare, {.hex = "0A 00", .json = R"({"init":null})"});
  EXPECT_TRUE(bare.EqualVT(InitReq(false)));

  KvtxTransactionRequest commit;
  commit.body = KvtxTransactionRequest_Commit{true};
  ExpectForms(commit, {.hex = "10 01", .json = R"({"commit":true})",
                       .text = "KvtxTransactionRequest {commit: true}"});
  commit.body = KvtxTransactionRequest_Commit{false};
  ExpectForms(commit, {.hex = "10 00", .json = R"({"commit":false})"});
  EXPECT_FALSE(commit.GetCommit());
  KvtxTransactionRequest discard;
  discard.body = KvtxTransactionRequest_Discard{true};
  ExpectForms(discard, {.hex = "18 01"});
  ExpectForms(KvtxTransactionRequest(), {.hex = "", .json = "{}"});

  KvtxTransactionResponse ack;
  ack.body = KvtxTransactionResponse_Ack{KvtxTransactionAck()};
  std::get<KvtxTransactionResponse_Ack>(ack.body).ack->transaction_id = "tx/0";
  ExpectForms(ack, {.hex = "0A 06 12 04 74 78 2F 30"});
  KvtxTransactionAck& a = *std::get<KvtxTransactionResponse_Ack>(ack.body).ack;
  a.transaction_id.clear();
  a.error = kSnap;
  a.retry_class = KVTX_RETRY_CLASS_INVALID_SNAPSHOT;
  ExpectForms(ack, {.hex = ("0A 1C 0A 18 " + kSnapHex + " 18 01").c_str(),
                    .text = "KvtxTransactionResponse {ack: KvtxTransactionAck {error: \"kvtx snapshot is "
                            "invalid\" retry_class: \"KVTX_RETRY_CLASS_INVALID_SNAPSHOT\"}}"});
  KvtxTransactionResponse empty_ack;
  empty_ack.body = KvtxTransactionResponse_Ack{};
  EXPECT_EQ(empty_ack.String(), "KvtxTransactionResponse {ack: KvtxTransactionAck {}}");

  KvtxTransactionComplete c;
  c.committed = true;
  KvtxTransactionResponse done;
  done.body = KvtxTransactionResponse_Complete{c};
  ExpectForms(done, {.hex = "12 02 10 01"});
  c = KvtxTransactionComplete();
  c.error = kSnap;
  c.discarded = true;
  c.retry_class = KVTX_RETRY_CLASS_INVALID_SNAPSHOT;
  done.body = KvtxTransactionResponse_Complete{c};
  ExpectForms(done, {.hex = ("12 1E 0A 18 " + kSnapHex + " 18 01 20 01").c_str(),
                     .json = R"({"complete":{"error":"kvtx snapshot is invalid","discarded":true,"retryClass":1}})"});
}

TEST(KvtxRecords, DecodingMergesReplacesAndKeepsUnknowns) {
  KvtxTransactionRequest r;
  ASSERT_FALSE(r.UnmarshalVT(Bytes("10 01 0A 02 08 01")));
  EXPECT_TRUE(r.GetInit().write);

  KvtxTransactionResponse two;
  ASSERT_FALSE(two.UnmarshalVT(Bytes("0A 03 0A 01 65 0A 04 12 02 69 64")));
  EXPECT_EQ(two.GetAck().error, "e");
  EXPECT_EQ(two.GetAck().transaction_id, "id");

  KvtxTransactionAck unknown;
  ASSERT_FALSE(unknown.UnmarshalVT(Bytes("12 01 78 28 07")));
  EXPECT_EQ(Hex(unknown.MarshalVT()), "12 01 78 28 07");
  KvtxTransactionAck plain;
  plain.transaction_id = "x";
  EXPECT_FALSE(unknown.EqualVT(plain));

  KvtxTransactionAck seven;
  ASSERT_FALSE(seven.UnmarshalVT(Bytes("18 07")));
  EXPECT_EQ(Hex(seven.MarshalVT()), "18 07");
  EXPECT_EQ(String(seven.retry_class), "7");
  EXPECT_EQ(seven.String(), R"(KvtxTransactionAck {retry_class: "7"})");
  EXPECT_EQ(seven.MarshalJSON(proto::runtime::JsonWriteOptions::WithEnums(proto::runtime::JsonWriteOptions::Enums::kNames)).value(),
            R"({"retryClass":"7"})");
  KvtxTransactionAck neg;
  neg.retry_class = static_cast<KvtxRetryClass>(-1);
  EXPECT_EQ(Hex(neg.MarshalVT()), "18 FF FF FF FF FF FF FF FF FF 01");

  KvtxIterateRequest close;
  ASSERT_FALSE(close.UnmarshalVT(Bytes("18 01 30 01")));
  EXPECT_TRUE(close.GetClose());
  EXPECT_FALSE(close.GetNext());
  KvtxIterateRequest init;
  ASSERT_FALSE(init.UnmarshalVT(Bytes("0a 05 0a 01 61 10 01 0a 02 18 01")));
  EXPECT_EQ(init.GetInit().prefix, "a");
  EXPECT_TRUE(init.GetInit().sort);
  EXPECT_TRUE(init.GetInit().reverse);

  KvtxWatchResponse entries;
  ASSERT_FALSE(entries.UnmarshalVT(Bytes("12 03 0a 01 61 12 03 0a 01 62")));
  ASSERT_EQ(entries.entries.size(), 2u);
  EXPECT_EQ(entries.entries[1]->key, "b");
  KvtxWatchEntry last;
  ASSERT_FALSE(last.UnmarshalVT(Bytes("0a 01 61 0a 01 62")));
  EXPECT_EQ(last.key, "b");
  KvtxWatchEntry inner;
  ASSERT_FALSE(inner.UnmarshalVT(Bytes("48 05 0a 01 61")));
  EXPECT_EQ(Hex(inner.MarshalVT()), "0A 01 61 48 05");
}

TEST(KvtxRecords, DecodingErrors) {
  struct Case {
    std::string name;
    base::errors::Error (*decode)(const std::string&);
    const char* hex;
    const char* want;
  };
  auto dec = [](auto m) {
    return +[](const std::string& in) {
      decltype(m) r;
      return r.UnmarshalVT(in);
    };
  };
  const Case cases[] = {
      {"commit wire type", dec(KvtxTransactionRequest()), "12 00",
       "proto: wrong wireType = 2 for field Commit"},
      {"tag zero", dec(KvtxTransactionRequest()), "00",
       "proto: KvtxTransactionRequest: illegal tag 0 (wire type 0)"},
      {"end group", dec(KvtxWatchRequest()), "0C",
       "proto: KvtxWatchRequest: wiretype end group for non-group"},
      {"found wire type", dec(KvtxKeyExistsResponse()), "12 00",
       "proto: wrong wireType = 2 for field Found"},
      {"limit wire type", dec(KvtxWatchResponse()), "1A 00",
       "proto: wrong wireType = 2 for field LimitExceeded"},
      {"closed wire type", dec(KvtxIterateResponse()), "2A 00",
       "proto: wrong wireType = 2 for field Closed"},
      {"entry fault", dec(KvtxWatchResponse()), "12 01 0C",
       "proto: KvtxWatchEntry: wiretype end group for non-group"},
      {"nested init fault", dec(KvtxIterateRequest()), "0A 01 0C",
       "proto: KvtxIterateInit: wiretype end group for non-group"},
      {"truncated", dec(KvtxKeyRequest()), "0A 05 61", "unexpected EOF"},
      {"overflow", dec(KeyCountResponse()), "08 FF FF FF FF FF FF FF FF FF 02",
       "proto: integer overflow"},
  };
  for (const Case& c : cases) {
    base::errors::Error err = c.decode(Bytes(c.hex));
    ASSERT_TRUE(err) << c.name;
    EXPECT_EQ(err.Message(), c.want) << c.name;
  }
}

TEST(KvtxRecords, OperationAndIteratorForms) {
  KeyCountRequest kc;
  kc.accept_retry_class = true;
  ExpectForms(kc, {.hex = "08 01", .text = "KeyCountRequest {accept_retry_class: true}"});
  KeyCountResponse count;
  count.key_count = 300;
  ExpectForms(count, {.hex = "08 ac 02", .json = R"({"keyCount":"300"})"});
  for (const char* json : {R"({"key_count":7})", R"({"keyCount":"7"})"}) {
    KeyCountResponse back;
    ASSERT_FALSE(back.UnmarshalJSON(json)) << json;
    EXPECT_EQ(back.key_count, 7u);
  }
  KvtxSetKeyRequest set;
  set.key = "a";
  set.value = "b";
  ExpectForms(set, {.hex = "0a 01 61 12 01 62"});
  KvtxKeyDataResponse data;
  data.found = true;
  data.data = "x";
  ExpectForms(data, {.hex = "10 01 1a 01 78"});
  KvtxScanPrefixResponse failed_scan;
  failed_scan.error = "e";
  failed_scan.retry_class = KVTX_RETRY_CLASS_INVALID_SNAPSHOT;
  ExpectForms(failed_scan, {.hex = "0a 01 65 20 01"});
  KvtxDeleteKeyResponse del;
  del.error = kSnap;
  del.retry_class = KVTX_RETRY_CLASS_INVALID_SNAPSHOT;
  ExpectForms(del, {.json = R"({"error":"kvtx snapshot is invalid","retryClass":1})"});
  KvtxDeleteKeyRequest unknown;
  ASSERT_FALSE(unknown.UnmarshalVT(Bytes("48 05 0a 01 61")));
  EXPECT_EQ(Hex(unknown.MarshalVT()), "0A 01 61 48 05");
  KvtxScanPrefixRequest p;
  for (const char* json : {R"({"prefix":"YQ=="})", R"({"prefix":"YQ"})"}) {
    ASSERT_FALSE(p.UnmarshalJSON(json)) << json;
    EXPECT_EQ(p.prefix, "a");
  }
  KvtxScanPrefixRequest url;
  ASSERT_FALSE(url.UnmarshalJSON(R"({"prefix":"-_8"})"));
  EXPECT_EQ(url.prefix, "\xfb\xff");

  KvtxIterateRequest next;
  next.body = KvtxIterateRequest_Next{true};
  ExpectForms(next, {.hex = "18 01", .json = R"({"next":true})",
                     .text = "KvtxIterateRequest {next: true}"});
  next.body = KvtxIterateRequest_Next{false};
  ExpectForms(next, {.hex = "18 00", .json = R"({"next":false})"});
  EXPECT_FALSE(next.EqualVT(KvtxIterateRequest()));
  KvtxIterateRequest close_false;
  close_false.body = KvtxIterateRequest_Close{false};
  EXPECT_FALSE(next.EqualVT(close_false));
  KvtxIterateRequest seek;
  seek.body = KvtxIterateRequest_Seek{"a"};
  ExpectForms(seek, {.hex = "22 01 61"});
  KvtxIterateInit init;
  init.prefix = "a";
  init.reverse = true;
  KvtxIterateRequest ireq;
  ireq.body = KvtxIterateRequest_Init{init};
  ExpectForms(ireq, {.hex = "0a 05 0a 01 61 18 01"});
  KvtxIterateRequest bare;
  bare.body = KvtxIterateRequest_Init{};
  ExpectForms(bare, {.hex = "0a 00", .text = "KvtxIterateRequest {init: KvtxIterateInit {}}"});
  KvtxIterateRequest sb;
  for (const char* json : {R"({"seek_beginning":true})", R"({"seekBeginning":true})"}) {
    ASSERT_FALSE(sb.UnmarshalJSON(json));
    EXPECT_TRUE(sb.GetSeekBeginning());
  }

  KvtxIterateResponse ack;
  ack.body = KvtxIterateResponse_Ack{true};
  ExpectForms(ack, {.hex = "08 01"});
  KvtxIterateResponse closed;
  closed.body = KvtxIterateResponse_Closed{true};
  ExpectForms(closed, {.hex = "28 01"});
  KvtxIterateStatus st;
  st.valid = true;
  st.key = "a";
  KvtxIterateResponse status;
  status.body = KvtxIterateResponse_Status{st};
  ExpectForms(status, {.hex = "1a 05 10 01 1a 01 61"});
  status.body = KvtxIterateResponse_Status{KvtxIterateStatus()};
  ExpectForms(status, {.hex = "1a 00"});
  KvtxIterateResponse req_err;
  req_err.body = KvtxIterateResponse_ReqError{kSnap};
  req_err.retry_class = KVTX_RETRY_CLASS_INVALID_SNAPSHOT;
  ExpectForms(req_err, {.hex = ("30 01 12 18 " + kSnapHex).c_str(),
                        .json = R"({"reqError":"kvtx snapshot is invalid","retryClass":1})",
                        .text = "KvtxIterateResponse {req_error: \"kvtx snapshot is invalid\" "
                                "retry_class: \"KVTX_RETRY_CLASS_INVALID_SNAPSHOT\"}"});
  EXPECT_FALSE(ack.GetStatus().valid);
}

TEST(KvtxRecords, WatchAndRetryClassJson) {
  KvtxWatchRequest w;
  w.prefix = "a";
  w.max_records = 10;
  ExpectForms(w, {.hex = "0a 01 61 18 0a"});
  KvtxWatchRequest bytes_only;
  bytes_only.max_bytes = 1024;
  ExpectForms(bytes_only, {.hex = "20 80 08"});
  KvtxWatchRequest keys;
  keys.only_keys = true;
  keys.max_records = 10;
  ExpectForms(keys, {.json = R"({"onlyKeys":true,"maxRecords":"10"})",
                     .text = "KvtxWatchRequest {only_keys: true max_records: 10}"});
  for (const char* json : {R"({"max_records":7})", R"({"maxRecords":"7"})"}) {
    KvtxWatchRequest back;
    ASSERT_FALSE(back.UnmarshalJSON(json));
    EXPECT_EQ(back.max_records, 7u);
  }
  KvtxWatchResponse one;
  one.entries.emplace_back().emplace().key = "a";
  ExpectForms(one, {.hex = "12 03 0a 01 61"});
  KvtxWatchResponse lim;
  lim.error = "e";
  lim.limit_exceeded = true;
  ExpectForms(lim, {.hex = "0a 01 65 18 01"});
  KvtxWatchResponse absent;
  absent.entries.resize(2);
  ExpectForms(absent, {.hex = "12 00 12 00", .json = R"({"entries":[null,null]})",
                       .text = "KvtxWatchResponse {entries: [KvtxWatchEntry {}, KvtxWatchEntry {}]}"});
  KvtxWatchResponse back;
  ASSERT_FALSE(back.UnmarshalJSON(R"({"entries":null})"));
  EXPECT_TRUE(back.entries.empty());
  ExpectForms(KvtxWatchResponse(), {.hex = "", .text = "KvtxWatchResponse {}"});

  struct Case {
    const char* json;
    int want;
    const char* err;
  };
  const Case cases[] = {
      {R"({"retry_class":"KVTX_RETRY_CLASS_INVALID_SNAPSHOT"})", 1, nullptr},
      {R"({"retryClass":"1"})", 1, nullptr},
      {R"({"retryClass":1})", 1, nullptr},
      {R"({"retryClass":null})", 0, nullptr},
      {R"({"retryClass":"nope"})", 0,
       R"(unmarshal error: could not read KvtxRetryClass enum: unknown value for enum: "nope")"},
  };
  for (const Case& c : cases) {
    KvtxSetKeyResponse r;
    base::errors::Error err = r.UnmarshalJSON(c.json);
    if (c.err) {
      ASSERT_TRUE(err) << c.json;
      EXPECT_EQ(err.Message(), c.err);
      continue;
    }
    ASSERT_FALSE(err) << c.json << ": " << err.Message();
    EXPECT_EQ(r.retry_class, c.want) << c.json;
  }
}

}  // namespace
}  // namespace kvtx::rpc
