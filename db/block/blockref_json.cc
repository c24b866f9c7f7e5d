// The JSON form of a block reference: the base58 text of its binary form, or null when that form
// is empty. Reading also takes the message form, of which only the key "hash" is read.
#include <string>
#include <string_view>

#include "db/block/block.pb.h"
#include "db/block/blockref.h"
#include "proto/runtime/json.h"
#include "util/base58/base58.h"

namespace db::block {

// Beside the JSON reader, which shares it, in the records' library.
const base::errors::Error ErrBlockRefTextTooLong =
    base::errors::New("block reference text is too long");

base::errors::Error ParseFromB58(BlockRef* ref, std::string_view text) {
  if (text.size() > kMaxBlockRefText) return ErrBlockRefTextTooLong;
  auto bin = util::base58::Decode(text);
  if (!bin) return bin.error();
  return ref->UnmarshalVT(*bin);
}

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
  if (base::errors::Error err = ParseFromB58(this, text)) r.ValueError(std::move(err));
}

}  // namespace db::block
