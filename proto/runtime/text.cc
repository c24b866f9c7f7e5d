#include "proto/runtime/text.h"

#include <charconv>

namespace proto::runtime {

void TextWriter::Int(int64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::Uint(uint64_t v) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, v);
  out_.append(buf, r.ptr);
}

void TextWriter::Enum(int32_t v, const EnumDesc& desc, bool quoted) {
  if (quoted) out_ += '"';
  out_ += desc.NameOrNumber(v);
  if (quoted) out_ += '"';
}

}  // namespace proto::runtime
