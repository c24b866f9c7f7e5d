#include "base/errors/errors.h"

#include <gtest/gtest.h>

namespace base::errors {
namespace {

const Error kNotFound = New("not found");

class StatusError : public ErrorValue {
 public:
  explicit StatusError(int code) : code(code) {}
  std::string Message() const override { return fmt::format("status {}", code); }
  int code;
};

TEST(Errors, NullIsSuccess) {
  Error none;
  EXPECT_FALSE(none);
  EXPECT_TRUE(none.ok());
  EXPECT_EQ(none.Message(), "");
  EXPECT_FALSE(Wrap(none, "reading"));
  EXPECT_FALSE(Join({none, nullptr}));
  EXPECT_TRUE(Is(none, nullptr));
  EXPECT_FALSE(Is(kNotFound, nullptr));
  EXPECT_EQ(fmt::format("{}", none), "<nil>");
}

TEST(Errors, SentinelsCompareByIdentityNotText) {
  Error same_text = New("not found");
  EXPECT_FALSE(Is(same_text, kNotFound));
  EXPECT_TRUE(Is(kNotFound, kNotFound));
  EXPECT_NE(same_text, kNotFound);
}

TEST(Errors, IsAndAsThroughSeveralLevelsOfWrapAndJoin) {
  Error typed = Make<StatusError>(404);
  Error deep = Wrap(Join({New("other"), Wrap(Join({typed, Wrap(kNotFound, "lookup")}), "fetch")}),
                    "load block");
  EXPECT_TRUE(Is(deep, kNotFound));
  EXPECT_TRUE(Is(deep, typed));
  EXPECT_FALSE(Is(deep, New("not found")));
  const StatusError* status = As<StatusError>(deep);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(status->code, 404);
  EXPECT_EQ(As<StatusError>(Wrap(kNotFound, "x")), nullptr);
  EXPECT_EQ(deep.Message(), "load block: other\nfetch: status 404\nlookup: not found");
}

TEST(Errors, JoinOfOneIsThatError) { EXPECT_EQ(Join({nullptr, kNotFound, nullptr}), kNotFound); }

TEST(Errors, WithCauseKeepsTextAndIdentity) {
  Error e = WithCause("block missing (bad ref)", kNotFound);
  EXPECT_EQ(e.Message(), "block missing (bad ref)");
  EXPECT_TRUE(Is(e, kNotFound));
  EXPECT_EQ(Wrapf(kNotFound, "get {}", 7).Message(), "get 7: not found");
}

TEST(Errors, ResultCarriesValueOrError) {
  auto half = [](int v) -> Result<int> {
    if (v % 2) return Fail(Errorf("odd value {}", v));
    return v / 2;
  };
  EXPECT_EQ(half(4).value(), 2);
  ASSERT_FALSE(half(3).has_value());
  EXPECT_EQ(half(3).error().Message(), "odd value 3");
}

}  // namespace
}  // namespace base::errors
