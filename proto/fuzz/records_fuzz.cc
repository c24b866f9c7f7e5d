// Fuzz target for the binary and JSON readers of generated records.
//
// The first input byte picks a record type and a form; the rest is the input. Whatever the bytes,
// reading must not crash, overrun or leak, and a record that was read must write a form that
// reads back to the same record:
//   binary: SizeVT() == MarshalVT().size(), and reading the written bytes writes the same bytes;
//   JSON:   the written JSON reads back and writes the same JSON again. Strings holding invalid
//           UTF-8 are written with U+FFFD, which is lossy (two map keys may become one), so
//           output holding U+FFFD is not compared.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "proto/runtime/json.h"
#include "proto/testdata/family.pb.h"
#include "proto/testdata/test.pb.h"

namespace {

#define Check(ok)                                                       \
  do {                                                                  \
    if (!(ok)) {                                                        \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #ok); \
      __builtin_trap();                                                 \
    }                                                                   \
  } while (0)

template <class T>
void Binary(std::string_view in) {
  T m;
  if (m.UnmarshalVT(in)) return;
  std::string out = m.MarshalVT();
  Check(out.size() == m.SizeVT());
  T again;
  Check(!again.UnmarshalVT(out));
  Check(again.MarshalVT() == out);
  (void)m.String();
  (void)m.MarshalJSON();
  Check(m.CloneVT().MarshalVT() == out);
}

template <class T>
void Json(std::string_view in) {
  T m;
  if (m.UnmarshalJSON(in)) return;
  auto json = m.MarshalJSON();
  if (!json) return;  // values without a JSON form (a timestamp out of range)
  if (json->find("\xEF\xBF\xBD") != std::string::npos) return;
  T again;
  Check(!again.UnmarshalJSON(*json));
  auto json2 = again.MarshalJSON();
  Check(json2.has_value() && *json2 == *json);
  (void)m.String();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 10) {
    case 0: Binary<ost::test::Node>(in); break;
    case 1: Binary<ost::test::Packet>(in); break;
    case 2: Binary<ost::test::Scalars>(in); break;
    case 3: Binary<ost::test::Doc>(in); break;
    case 4: Binary<ost::family::Envelope>(in); break;
    case 5: Json<ost::test::Node>(in); break;
    case 6: Json<ost::test::Packet>(in); break;
    case 7: Json<ost::test::Scalars>(in); break;
    case 8: Json<ost::test::Doc>(in); break;
    default: Json<ost::family::Envelope>(in); break;
  }
  return 0;
}
