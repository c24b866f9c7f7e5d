// The hand-written JSON form of ost.family.Ref: its hash as a base64 string, or null when empty;
// an object {"hash": ...} is read too.
#include "proto/runtime/json.h"
#include "proto/testdata/family.pb.h"

namespace ost::family {

void Ref::MarshalProtoJSON(::proto::runtime::JsonWriter& w) const {
  if (hash.empty()) {
    w.Null();
  } else {
    w.Bytes(hash);
  }
}

void Ref::UnmarshalProtoJSON(::proto::runtime::JsonReader& r) {
  if (r.Peek() == ::proto::runtime::JsonReader::Kind::kString) {
    r.ReadBytes(&hash);
    return;
  }
  if (r.ReadNull()) return;
  r.ReadObject([&](std::string_view key) {
    if (key == "hash") {
      r.ReadBytes(&hash);
    } else {
      r.SkipValue();
    }
  });
}

}  // namespace ost::family
