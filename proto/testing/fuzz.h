// Checks that fuzz targets of record readers run on every input that reads: whatever the bytes,
// reading must not crash, overrun or leak, and a record that was read must write a form that reads
// back to the same record.
//   binary: SizeVT() == MarshalVT().size(), and reading the written bytes writes the same bytes;
//   JSON:   the written JSON reads back and writes the same JSON again. Strings holding invalid
//           UTF-8 are written with U+FFFD, which is lossy (two map keys may become one), so
//           output holding U+FFFD is not compared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#define PROTO_FUZZ_CHECK(ok)                                                \
  do {                                                                      \
    if (!(ok)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #ok); \
      __builtin_trap();                                                     \
    }                                                                       \
  } while (0)

namespace proto::testing {

template <class T>
void FuzzBinary(std::string_view in) {
  T m;
  if (m.UnmarshalVT(in)) return;
  std::string out = m.MarshalVT();
  PROTO_FUZZ_CHECK(out.size() == m.SizeVT());
  T again;
  PROTO_FUZZ_CHECK(!again.UnmarshalVT(out));
  PROTO_FUZZ_CHECK(again.MarshalVT() == out);
  (void)m.String();
  (void)m.MarshalJSON();
  PROTO_FUZZ_CHECK(m.CloneVT().MarshalVT() == out);
}

template <class T>
void FuzzJson(std::string_view in) {
  T m;
  if (m.UnmarshalJSON(in)) return;
  auto json = m.MarshalJSON();
  if (!json) return;  // values without a JSON form (a timestamp out of range)
  if (json->find("\xEF\xBF\xBD") != std::string::npos) return;
  T again;
  PROTO_FUZZ_CHECK(!again.UnmarshalJSON(*json));
  auto json2 = again.MarshalJSON();
  PROTO_FUZZ_CHECK(json2.has_value() && *json2 == *json);
  (void)m.String();
}

// One input of a target that fuzzes one record type: the first byte picks the binary (even) or the
// JSON (odd) reader; the rest is the input.
template <class T>
int FuzzEitherForm(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    FuzzBinary<T>(in);
  } else {
    FuzzJson<T>(in);
  }
  return 0;
}

}  // namespace proto::testing
