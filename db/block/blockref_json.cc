// The JSON form of a block reference: the base58 text of its binary form, or null when that form
// is empty. Reading also takes the message form, of which only the key "hash" is read.
#include <string>
#include <string_view>

#include "db/block/block.pb.h"
#include "proto/runtime/json.h"
#include "util/base58/base58.h"

namespace db::block {
namespace {

// A reference is a hash of a few dozen bytes; a longer text is refused before the quadratic
// conversion runs.
constexpr size_t kMaxText = 512;

}  // namespace

void BlockRef::MarshalProtoJSON(::proto::runtime::JsonWriter& w) const {
  std::string bin = MarshalVT();
  if (bin.empty()) {
    w.Null();
  } else {
    w.String(util::base58::Encode(bin));
  }
}

void BlockRef::UnmarshalProtoJSON(::proto::runtime::JsonReader& r) {
  using Kind = ::proto::runtime::JsonReader::Kind;
  if (r.ReadNull()) return;
  if (r.Peek() != Kind::kString) {
    r.ReadObject([&](std::string_view key) {
      if (key != "hash") {
        r.SkipValue();
        return;
      }
      if (r.ReadNull()) {
        hash = nullptr;
        return;
      }
      hash.get_or_create().UnmarshalProtoJSON(r);
    });
    return;
  }
  std::string text;
  if (!r.ReadStringToken(&text)) return;
  if (text.size() > kMaxText) {
    r.ValueError(base::errors::New("block reference text is too long"));
    return;
  }
  auto bin = util::base58::Decode(text);
  if (!bin) {
    r.ValueError(bin.error());
    return;
  }
  if (base::errors::Error err = UnmarshalVT(*bin)) r.ValueError(std::move(err));
}

}  // namespace db::block
