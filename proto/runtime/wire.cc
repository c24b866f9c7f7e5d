#include "proto/runtime/wire.h"

namespace proto::runtime {

const Error ErrUnexpectedEOF = base::errors::New("unexpected EOF");
const Error ErrIntOverflow = base::errors::New("proto: integer overflow");
const Error ErrInvalidLength = base::errors::New("proto: negative length found during unmarshaling");
const Error ErrInvalidLengthShort = base::errors::New("proto: negative length found");
const Error ErrUnexpectedEndOfGroup = base::errors::New("proto: unexpected end of group");
const Error ErrMaxDepth = base::errors::New("proto: exceeded maximum recursion depth");

Error ReadError(Status s, ReaderRules rules) {
  switch (s) {
    case Status::kOk:
      return nullptr;
    case Status::kEof:
      return ErrUnexpectedEOF;
    case Status::kOverflow:
      return ErrIntOverflow;
    case Status::kNegativeLength:
      return rules.short_negative_length ? ErrInvalidLengthShort : ErrInvalidLength;
    case Status::kEndOfGroup:
      return ErrUnexpectedEndOfGroup;
    case Status::kIllegalWireType6:
      return base::errors::New("proto: illegal wireType 6");
    case Status::kIllegalWireType7:
      return base::errors::New("proto: illegal wireType 7");
    case Status::kMaxDepth:
      return ErrMaxDepth;
  }
  return ErrUnexpectedEOF;
}

Error EndGroupError(std::string_view type) {
  return base::errors::Errorf("proto: {}: wiretype end group for non-group", type);
}

Error IllegalTagError(std::string_view type, uint64_t key, ReaderRules rules) {
  int32_t field = static_cast<int32_t>(key >> 3);
  uint64_t second = rules.illegal_tag_wire_type ? (key & 7) : key;
  return base::errors::Errorf("proto: {}: illegal tag {} (wire type {})", type, field, second);
}

Error WrongWireTypeError(uint32_t wire_type, std::string_view field) {
  return base::errors::Errorf("proto: wrong wireType = {} for field {}", wire_type, field);
}

Status ReadVarintSlow(const uint8_t*& p, const uint8_t* end, uint64_t& out) {
  uint64_t v = 0;
  const uint8_t* q = p;
  for (int i = 0; i < 10; i++) {
    if (q >= end) return Status::kEof;
    uint8_t b = *q++;
    if (i == 9 && b > 1) return Status::kOverflow;
    v |= static_cast<uint64_t>(b & 0x7f) << (7 * i);
    if (b < 0x80) {
      out = v;
      p = q;
      return Status::kOk;
    }
  }
  return Status::kOverflow;
}

namespace {

// A varint inside skipped data: its tenth byte is not tested, an eleventh fails.
Status SkipVarint(const uint8_t*& p, const uint8_t* end) {
  for (int i = 0; i < 10; i++) {
    if (p >= end) return Status::kEof;
    if (*p++ < 0x80) return Status::kOk;
  }
  return Status::kOverflow;
}

}  // namespace

Status SkipField(const uint8_t*& p, const uint8_t* end, uint64_t key, const uint8_t* begin) {
  int depth = 0;
  for (;;) {
    switch (key & 7) {
      case kWireVarint:
        if (Status s = SkipVarint(p, end); s != Status::kOk) return s;
        break;
      case kWireFixed64:
        if (end - p < 8) return Status::kEof;
        p += 8;
        break;
      case kWireLen: {
        size_t n;
        if (Status s = ReadLength(p, end, begin, n); s != Status::kOk) return s;
        p += n;
        break;
      }
      case kWireStartGroup:
        depth++;
        break;
      case kWireEndGroup:
        if (depth == 0) return Status::kEndOfGroup;
        depth--;
        break;
      case kWireFixed32:
        if (end - p < 4) return Status::kEof;
        p += 4;
        break;
      case 6:
        return Status::kIllegalWireType6;
      default:
        return Status::kIllegalWireType7;
    }
    if (depth == 0) return Status::kOk;
    if (Status s = ReadVarint(p, end, key); s != Status::kOk) return s;
  }
}

}  // namespace proto::runtime
