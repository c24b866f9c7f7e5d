#include "db/block/store/s3/pricing.h"

#include <gtest/gtest.h>

#include <limits>

#include "proto/testing/forms.h"

namespace db::block::store::s3 {
namespace {

using proto::testing::ExpectForms;

TEST(Pricing, ValidationOrderAndForms) {
  Pricing zero;
  EXPECT_FALSE(Validate(&zero));
  EXPECT_FALSE(Validate(nullptr));
  ExpectForms(zero, {.hex = ""});

  Pricing p;
  p.egress_gb = -1;
  p.storage_gb_month = std::numeric_limits<double>::quiet_NaN();
  EXPECT_EQ(Validate(&p).Message(), "storage price must be a finite number of at least zero");
  p.storage_gb_month = 0;
  EXPECT_EQ(Validate(&p).Message(), "egress price must be a finite number of at least zero");

  Pricing neg_zero;
  neg_zero.class_a_per_million = -0.0;
  EXPECT_FALSE(Validate(&neg_zero));
  ExpectForms(neg_zero, {.hex = ""});

  Pricing inf;
  inf.class_b_per_million = std::numeric_limits<double>::infinity();
  EXPECT_EQ(Validate(&inf).Message(), "class B price must be a finite number of at least zero");
  ExpectForms(inf, {.json = R"({"classBPerMillion":"Infinity"})"});

  Pricing read;
  ASSERT_FALSE(read.UnmarshalJSON(R"({"storage_gb_month":1.5,"minStorageDays":30,"x":1})"));
  ExpectForms(read, {.hex = "09 00 00 00 00 00 00 F8 3F 28 1E",
                     .json = R"({"storageGbMonth":1.5,"minStorageDays":30})",
                     .text = "Pricing {storage_gb_month: 1.5 min_storage_days: 30}"});
}

}  // namespace
}  // namespace db::block::store::s3
