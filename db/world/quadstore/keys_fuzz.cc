// The graph tree's keys and values read from any bytes, as the audit reads a damaged tree:
// reading must not crash, overrun or leak, and a log record that reads writes back to itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/world/quadstore/quadstore.h"

namespace qs = db::world::quadstore;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: {
      auto rec = qs::DecodeLogRecord("", in);
      if (rec) {
        auto again = qs::DecodeLogRecord(qs::GraphLogKey(rec->id), qs::EncodeLogRecord(*rec));
        if (!again || again->id != rec->id || again->terms != rec->terms ||
            again->value != rec->value || again->deleted != rec->deleted) {
          std::abort();
        }
      }
      break;
    }
    case 1:
      (void)qs::DecodePostingKey(in, 1 + data[0] / 4 % 4);
      break;
    case 2:
      (void)qs::DecodeUvarints(in);
      (void)qs::FirstUvarint(in);
      break;
    default:
      (void)qs::DecodeFlatKey(in);
      break;
  }
  return 0;
}
