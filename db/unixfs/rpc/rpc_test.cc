#include "db/unixfs/rpc/rpc.h"

#include <gtest/gtest.h>

#include "proto/testing/forms.h"

namespace db::unixfs::rpc {
namespace {

using proto::testing::BinaryError;
using proto::testing::Bytes;
using proto::testing::ExpectForms;
using proto::testing::FromHex;
using proto::testing::FromJson;
using proto::testing::Hex;
using proto::testing::JsonError;

wire::FSCursorClientResponse InitFor(uint64_t client) {
  wire::FSCursorClientResponse r;
  auto& init = r.body.emplace<wire::FSCursorClientResponse_Init>().init.emplace();
  init.client_handle_id = client;
  init.cursor_handle_id = 1;
  return r;
}

TEST(FSCursorRecords, StreamAndHandleForms) {
  ExpectForms(InitFor(2), {.hex = "0A 04 08 02 10 01",
                           .json = R"({"init":{"clientHandleId":"2","cursorHandleId":"1"}})",
                           .text = "FSCursorClientResponse {init: FSClientInit {client_handle_id: 2 "
                                   "cursor_handle_id: 1}}"});
  wire::FSCursorClientResponse change;
  auto& ch = change.body.emplace<wire::FSCursorClientResponse_CursorChange>().cursor_change.emplace();
  ch.cursor_handle_id = 5;
  ch.released = true;
  ExpectForms(change, {.hex = "12 04 08 05 10 01",
                       .json = R"({"cursorChange":{"cursorHandleId":"5","released":true}})"});
  ExpectForms(wire::FSCursorClientResponse(),
              {.hex = "", .json = "{}", .text = "FSCursorClientResponse {}"});
  ExpectForms(wire::FSCursorClientRequest(), {.hex = "", .text = "FSCursorClientRequest {}"});

  wire::FSCursorClientResponse empty_init;
  empty_init.body.emplace<wire::FSCursorClientResponse_Init>();
  ExpectForms(empty_init, {.hex = "0A 00", .text = "FSCursorClientResponse {init: FSClientInit {}}"});

  wire::GetCursorOpsResponse ops;
  ops.ops_handle_id = 4;
  ops.name = "a";
  ops.node_type = block::NodeType_FILE;
  ExpectForms(ops, {.hex = "10 04 1A 01 61 20 02",
                    .json = R"({"opsHandleId":"4","name":"a","nodeType":2})",
                    .text = R"(GetCursorOpsResponse {ops_handle_id: 4 name: "a" node_type: "NodeType_FILE"})"});
  EXPECT_EQ(proto::testing::JsonNames(ops),
            R"({"opsHandleId":"4","name":"a","nodeType":"NodeType_FILE"})");
  ops = {};
  ops.node_type = static_cast<block::NodeType>(-1);
  ExpectForms(ops, {.hex = "20 FF FF FF FF FF FF FF FF FF 01",
                    .text = R"(GetCursorOpsResponse {node_type: "-1"})"});

  wire::GetProxyCursorResponse released;
  released.unixfs_error.emplace().error_type = db::unixfs::errors::RELEASED;
  ExpectForms(released, {.text = R"(GetProxyCursorResponse {unixfs_error: UnixFSError {error_type: "RELEASED"}})"});

  wire::OpsReadAtRequest read;
  read.ops_handle_id = 3;
  read.offset = -1;
  read.size = 10;
  ExpectForms(read, {.hex = "08 03 10 FF FF FF FF FF FF FF FF FF 01 18 0A",
                     .json = R"({"opsHandleId":"3","offset":"-1","size":"10"})"});

  wire::OpsCopyToResponse done;
  done.done = true;
  ExpectForms(done, {.hex = "10 01"});
  wire::OpsReaddirAllResponse not_done;
  not_done.body = wire::OpsReaddirAllResponse_Done{false};
  ExpectForms(not_done, {.hex = "10 00"});

  wire::OpsRemoveRequest rm;
  rm.ops_handle_id = 2;
  rm.names = {"a", ""};
  ExpectForms(rm, {.hex = "08 02 12 01 61 12 00", .text = R"(OpsRemoveRequest {ops_handle_id: 2 names: ["a", ""]})"});

  wire::OpsWriteAtRequest w;
  w.timestamp = TimeToTimestamp(std::nullopt);
  ExpectForms(w, {.hex = "22 0B 08 80 92 B8 C3 98 FE FF FF FF 01",
                  .json = R"({"timestamp":"0001-01-01T00:00:00Z"})",
                  .text = "OpsWriteAtRequest {timestamp: seconds:-62135596800}"});
}

TEST(FSCursorRecords, ReadingMergesAndLastMemberWins) {
  // The last member met is the one set; entries of one member merge.
  auto last = FromHex<wire::FSCursorClientResponse>("0A 04 08 02 10 01 12 02 08 05");
  ASSERT_TRUE(std::holds_alternative<wire::FSCursorClientResponse_CursorChange>(last.body));
  EXPECT_EQ(last.GetCursorChange().cursor_handle_id, 5u);
  auto merged = FromHex<wire::FSCursorClientResponse>("12 02 08 05 12 02 20 07");
  EXPECT_EQ(merged.GetCursorChange().cursor_handle_id, 5u);
  EXPECT_EQ(merged.GetCursorChange().size, 7u);

  auto dirents = FromHex<wire::OpsReaddirAllResponse>("1A 03 0A 01 61 1A 02 10 02");
  EXPECT_EQ(dirents.GetDirent().name, "a");
  EXPECT_EQ(dirents.GetDirent().node_type, block::NodeType_FILE);
  auto then_done = FromHex<wire::OpsReaddirAllResponse>("1A 03 0A 01 61 10 01");
  EXPECT_TRUE(then_done.GetDone());

  // Unknown fields are kept and written back after the known ones.
  auto proxy = FromHex<wire::GetProxyCursorRequest>("18 07 08 01 10 02");
  EXPECT_EQ(proxy.cursor_handle_id, 1u);
  EXPECT_EQ(Hex(proxy.MarshalVT()), "08 01 10 02 18 07");

  // Two error records merge field by field.
  auto errs = FromHex<wire::OpsWriteAtResponse>("0A 02 08 07 0A 03 12 01 78");
  EXPECT_EQ(errs.GetUnixfsError().error_type, db::unixfs::errors::RELEASED);
  EXPECT_EQ(errs.GetUnixfsError().error_body, "x");

  EXPECT_EQ(FromHex<wire::GetCursorOpsResponse>("20 07").node_type, 7);

  wire::FSCursorClientResponse a, b;
  a.body.emplace<wire::FSCursorClientResponse_Init>();
  b.body.emplace<wire::FSCursorClientResponse_Init>().init.emplace();
  EXPECT_TRUE(a.EqualVT(b));
  wire::GetProxyCursorResponse with_err, without;
  with_err.unixfs_error.emplace();
  EXPECT_TRUE(with_err.CloneVT().EqualVT(with_err));
  EXPECT_FALSE(with_err.EqualVT(without));
}

TEST(FSCursorRecords, WireReaderErrors) {
  struct Case {
    const char* hex;
    std::string want;
  };
  const Case change_cases[] = {
      {"0A 00", "proto: wrong wireType = 2 for field CursorHandleId"},
      {"0C", "proto: FSCursorChange: wiretype end group for non-group"},
      {"02", "proto: FSCursorChange: illegal tag 0 (wire type 2)"},
      {"08", "unexpected EOF"},
      {"08 FF FF FF FF FF FF FF FF FF 02", "proto: integer overflow"},
      {"2E", "proto: illegal wireType 6"},
  };
  for (const Case& c : change_cases) {
    EXPECT_EQ(BinaryError<wire::FSCursorChange>(c.hex), c.want) << c.hex;
  }
  EXPECT_EQ(BinaryError<wire::GetCursorOpsResponse>("1A 05 61"), "unexpected EOF");
  EXPECT_EQ(BinaryError<wire::GetCursorOpsResponse>("1A FF FF FF FF FF FF FF FF FF 01"),
            "proto: negative length found during unmarshaling");
  EXPECT_EQ(BinaryError<wire::OpsReadAtRequest>("00"),
            "proto: OpsReadAtRequest: illegal tag 0 (wire type 0)");
  EXPECT_EQ(BinaryError<wire::OpsReadAtRequest>("04"),
            "proto: OpsReadAtRequest: wiretype end group for non-group");
  EXPECT_EQ(BinaryError<wire::OpsReadAtRequest>("0A 00"),
            "proto: wrong wireType = 2 for field OpsHandleId");
  EXPECT_EQ(BinaryError<wire::OpsCopyFromRequest>("18 05 1A 00"),
            "proto: wrong wireType = 2 for field SrcCursorOpsHandleId");
  EXPECT_EQ(BinaryError<wire::GetProxyCursorResponse>("0A 01 02"),
            "proto: UnixFSError: illegal tag 0 (wire type 2)");
}

TEST(FSCursorRecords, JsonReading) {
  for (const char* in : {R"({"ops_handle_id":4,"node_type":"NodeType_FILE"})",
                         R"({"opsHandleId":"4","nodeType":2})", R"({"opsHandleId":"4","nodeType":"2"})"}) {
    auto r = FromJson<wire::GetCursorOpsResponse>(in);
    EXPECT_EQ(r.ops_handle_id, 4u) << in;
    EXPECT_EQ(r.node_type, block::NodeType_FILE) << in;
  }
  EXPECT_EQ(JsonError<wire::GetCursorOpsResponse>(R"({"nodeType":"FILE"})"),
            "unmarshal error: unknown value for enum: \"FILE\"");
  EXPECT_EQ(FromJson<wire::OpsRemoveRequest>(R"({"OpsHandleId":5})").ops_handle_id, 0u);

  for (const char* in : {"null", "{}", R"({"x":1})"}) {
    EXPECT_EQ(JsonError<wire::FSCursorClientRequest>(in), "") << in;
    EXPECT_EQ(JsonError<wire::ReleaseFSCursorResponse>(in), "") << in;
  }
  auto later = FromJson<wire::FSCursorClientResponse>(R"({"init":{},"cursorChange":{"size":"3"}})");
  EXPECT_EQ(later.GetCursorChange().size, 3u);
  auto null_init = FromJson<wire::FSCursorClientResponse>(R"({"init":null})");
  auto* init = std::get_if<wire::FSCursorClientResponse_Init>(&null_init.body);
  ASSERT_TRUE(init);
  EXPECT_FALSE(init->init);

  wire::OpsRemoveRequest rm;
  rm.names = {"old"};
  EXPECT_FALSE(rm.UnmarshalJSON(R"({"names":["a","b"]})"));
  EXPECT_EQ(rm.names, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(rm.UnmarshalJSON(R"({"names":null})"));
  EXPECT_TRUE(rm.names.empty());
}

TEST(FSCursorRecords, Conversions) {
  EXPECT_FALSE(DirentRecord(nullptr).GetIsDirectory() || DirentRecord(nullptr).GetIsFile() ||
               DirentRecord(nullptr).GetIsSymlink());
  wire::FSCursorDirent link;
  link.node_type = block::NodeType_SYMLINK;
  DirentRecord rec(&link);
  EXPECT_TRUE(rec.GetIsSymlink());
  EXPECT_FALSE(rec.GetIsDirectory() || rec.GetIsFile());

  struct Both final : FSCursorDirent {
    std::string GetName() const override { return "n"; }
    bool GetIsDirectory() const override { return true; }
    bool GetIsFile() const override { return false; }
    bool GetIsSymlink() const override { return true; }
  };
  EXPECT_EQ(NewFSCursorDirent(Both()).node_type, block::NodeType_SYMLINK);
  EXPECT_EQ(NewFSCursorDirent(Both()).name, "n");

  FSCursorChange none = ToFSCursorChange(nullptr);
  EXPECT_FALSE(none.Released || none.Offset || none.Size || none.Cursor);

  using namespace std::chrono;
  EXPECT_EQ(TimestampToTime(nullptr), sys_time<nanoseconds>(nanoseconds(0)));
  EXPECT_EQ(TimestampToTime(TimeToTimestamp(std::nullopt).get()), std::nullopt);
  Time before_epoch = sys_time<nanoseconds>(nanoseconds(-1500000000));
  auto ts = TimeToTimestamp(before_epoch);
  EXPECT_EQ(ts->seconds, -2);
  EXPECT_EQ(ts->nanos, 500000000);
  EXPECT_EQ(TimestampToTime(ts.get()), before_epoch);
}

}  // namespace
}  // namespace db::unixfs::rpc
