#include "db/unixfs/errors/errors.h"

#include <gtest/gtest.h>

#include "base/conn/conn.h"
#include "base/context/context.h"
#include "proto/testing/forms.h"

namespace db::unixfs::errors {
namespace {

namespace be = base::errors;

TEST(UnixFSErrors, SentinelsShareTheBaseValuesAndRoundTripUnchanged) {
  EXPECT_EQ(ErrContextCanceled(), base::context::Canceled());
  EXPECT_EQ(ErrEOF(), base::conn::Eof());
  for (int k = FS_NOT_FOUND; k <= CROSS_FS_RENAME; k++) {
    Error s = Sentinel(static_cast<UnixFSErrorType>(k));
    ASSERT_TRUE(s) << k;
    auto rec = NewUnixFSError(s);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->error_type, k);
    EXPECT_EQ(rec->error_body, "");
    EXPECT_EQ(ToGoError(rec.get()), s) << k;
  }
  EXPECT_EQ(ErrNotExist().Message(), "file does not exist");
  EXPECT_EQ(ErrMoveToSelf().Message(), "cannot copy/move a path into itself");
  EXPECT_FALSE(NewUnixFSError(nullptr));
}

TEST(UnixFSErrors, BodiesOfWrappedErrors) {
  Error other = be::New("disk on fire");
  struct Case {
    const char* name;
    Error err;
    UnixFSErrorType kind;
    const char* body;
  } cases[] = {
      {"path error", PathError("open", "a/b", ErrNotExist()), NOT_EXIST, "open a/b"},
      {"plain", be::New("some text"), OTHER, "some text"},
      {"wrapped other", be::Wrap(other, "reading"), OTHER, "reading"},
      {"text not ending in cause", be::WithCause("  odd text:  ", other), OTHER, "odd text"},
      {"empty text over other", be::WithCause("", other), OTHER, "unknown unixfs error"},
      {"two colons keep one", be::WithCause("pre::", ErrReleased()), RELEASED, "pre:"},
      {"deep wrap", be::Wrap(be::Wrap(ErrEOF(), "inner"), "outer"), EOF_, "outer: inner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto rec = NewUnixFSError(c.err);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->error_type, c.kind);
    EXPECT_EQ(rec->error_body, c.body);
  }
  // Back again: a wrapped sentinel keeps its prefix and its identity.
  auto rec = NewUnixFSError(PathError("open", "a/b", ErrNotExist()));
  Error back = ToGoError(rec.get());
  EXPECT_EQ(back.Message(), "open a/b: file does not exist");
  EXPECT_TRUE(be::Is(back, ErrNotExist()));
  auto plain = NewUnixFSError(be::New("some text"));
  EXPECT_EQ(ToGoError(plain.get()).Message(), "some text");
}

TEST(UnixFSErrors, RecordsWithoutAnError) {
  UnixFSError none;
  none.error_body = "ignored";
  EXPECT_FALSE(ToGoError(&none));
  EXPECT_FALSE(ToGoError(nullptr));
  UnixFSError other;
  other.error_type = OTHER;
  EXPECT_EQ(ToGoError(&other), ErrUnknown());
  UnixFSError far;
  far.error_type = static_cast<UnixFSErrorType>(35);
  far.error_body = "x";
  EXPECT_EQ(ToGoError(&far), ErrUnknown());
  far.error_type = static_cast<UnixFSErrorType>(-1);
  EXPECT_EQ(ToGoError(&far), ErrUnknown());
}

TEST(UnixFSErrors, RecordForms) {
  UnixFSError r;
  r.error_type = NOT_EXIST;
  r.error_body = "open x";
  proto::testing::ExpectForms(
      r, {.hex = "08 04 12 06 6f 70 65 6e 20 78",
          .json = R"({"errorType":4,"errorBody":"open x"})",
          .text = R"(UnixFSError {error_type: "NOT_EXIST" error_body: "open x"})"});
  EXPECT_EQ(String(static_cast<UnixFSErrorType>(40)), "40");
  UnixFSError back;
  EXPECT_FALSE(back.UnmarshalJSON(R"({"error_type":"EOF","error_body":"b","other":1})"));
  EXPECT_EQ(back.error_type, EOF_);
  EXPECT_EQ(back.error_body, "b");
  Error bad = back.UnmarshalJSON(R"({"errorType":"NOPE"})");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.Message().find("could not read UnixFSErrorType enum: "), std::string::npos)
      << bad.Message();
  EXPECT_EQ(proto::testing::BinaryError<UnixFSError>("0a 00"),
            "proto: wrong wireType = 2 for field ErrorType");
  EXPECT_EQ(proto::testing::BinaryError<UnixFSError>("00"),
            "proto: UnixFSError: illegal tag 0 (wire type 0)");
  EXPECT_EQ(proto::testing::BinaryError<UnixFSError>("12 05 61"), "unexpected EOF");
}

}  // namespace
}  // namespace db::unixfs::errors
