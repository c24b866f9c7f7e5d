// Test helpers for generated records: bytes written as hex text, and one check of a record's
// binary, JSON and text forms with their round trips.
#pragma once

#include <gtest/gtest.h>

#include <cctype>
#include <string>
#include <string_view>

#include "proto/runtime/json.h"

namespace proto::testing {

// "0A 01 72" (blanks optional) as bytes.
inline std::string Bytes(std::string_view hex) {
  std::string out;
  int hi = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0' : (std::tolower(c) - 'a' + 10);
    if (hi < 0) {
      hi = v;
    } else {
      out += static_cast<char>(hi * 16 + v);
      hi = -1;
    }
  }
  return out;
}

// Bytes as upper-case hex pairs separated by blanks.
inline std::string Hex(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char b : bytes) {
    if (!out.empty()) out += ' ';
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

// The forms a record is expected to take; a null member is not checked.
struct Forms {
  const char* hex = nullptr;
  const char* json = nullptr;
  const char* text = nullptr;
  // Whether reading the forms back gives a record equal to the original (false for a NaN).
  bool round_trip = true;
};

template <class R>
void ExpectForms(const R& r, const Forms& want) {
  if (want.hex) {
    std::string bytes = r.MarshalVT();
    EXPECT_EQ(Hex(bytes), Hex(Bytes(want.hex)));
    EXPECT_EQ(r.SizeVT(), bytes.size());
    R back;
    base::errors::Error err = back.UnmarshalVT(bytes);
    EXPECT_FALSE(err) << err.Message();
    if (want.round_trip) {
      EXPECT_TRUE(back.EqualVT(r)) << back.String() << " vs " << r.String();
    }
  }
  if (want.json) {
    auto json = r.MarshalJSON();
    ASSERT_TRUE(json.has_value());
    EXPECT_EQ(*json, want.json);
    R back;
    base::errors::Error err = back.UnmarshalJSON(*json);
    EXPECT_FALSE(err) << err.Message();
    if (want.round_trip) {
      EXPECT_TRUE(back.EqualVT(r)) << back.String() << " vs " << r.String();
    }
  }
  if (want.text) {
    EXPECT_EQ(r.String(), want.text);
  }
}

// One row of a table of form cases: a record made by `set` from an empty one, and its forms.
template <class R>
struct FormCase {
  const char* name;
  void (*set)(R&);
  Forms want;
};

template <class R, size_t N>
void ExpectFormsTable(const FormCase<R> (&cases)[N]) {
  for (const FormCase<R>& c : cases) {
    SCOPED_TRACE(c.name);
    R r;
    c.set(r);
    ExpectForms(r, c.want);
  }
}

// The JSON form written with enumerations as names.
template <class R>
std::string JsonNames(const R& r) {
  using runtime::JsonWriteOptions;
  auto json = r.MarshalJSON(JsonWriteOptions::WithEnums(JsonWriteOptions::Enums::kNames));
  return json.value_or("<error>");
}

// The error text of reading `in` (binary) into a new record; "" on success.
template <class R>
std::string BinaryError(std::string_view hex) {
  R r;
  base::errors::Error err = r.UnmarshalVT(Bytes(hex));
  return err ? std::string(err.Message()) : "";
}

template <class R>
std::string JsonError(std::string_view json) {
  R r;
  base::errors::Error err = r.UnmarshalJSON(json);
  return err ? std::string(err.Message()) : "";
}

template <class R>
R FromJson(std::string_view json) {
  R r;
  base::errors::Error err = r.UnmarshalJSON(json);
  EXPECT_FALSE(err) << json << ": " << err.Message();
  return r;
}

template <class R>
R FromHex(std::string_view hex) {
  R r;
  base::errors::Error err = r.UnmarshalVT(Bytes(hex));
  EXPECT_FALSE(err) << hex << ": " << err.Message();
  return r;
}

}  // namespace proto::testing
