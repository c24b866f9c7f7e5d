// The JSON form of an object reference: an object of its fields; reading also takes the base58
// text form as a string.
#include <string>
#include <string_view>
#include <type_traits>

#include "db/bucket/objectref.pb.h"
#include "proto/runtime/json.h"
#include "util/base58/base58.h"

namespace db::bucket {
namespace {

// An object reference holds a few hashes and a short configuration; longer text is refused
// before the quadratic base58 conversion runs.
constexpr size_t kMaxText = 16 << 10;

// A block reference with an empty binary form writes null, which reads back as no reference, so
// it is written as the absent reference it stands for.
template <class M>
bool Present(const ::proto::runtime::Owned<M>& f) {
  if constexpr (std::is_same_v<M, ::db::block::BlockRef>) {
    return f && f->SizeVT() != 0;
  } else {
    return static_cast<bool>(f);
  }
}

template <class M>
void WriteField(::proto::runtime::JsonWriter& w, const ::proto::runtime::Owned<M>& f,
                std::string_view snake, std::string_view camel) {
  if (Present(f)) {
    w.Key(camel);
    w.PushPath(snake, camel);
    f->MarshalProtoJSON(w);
    w.PopPath();
  } else if (w.Selected(camel)) {
    w.Key(camel);
    w.Null();
  }
}

template <class M>
void ReadField(::proto::runtime::JsonReader& r, ::proto::runtime::Owned<M>& f,
               std::string_view snake) {
  if (r.ReadNull()) {
    f.reset();
    return;
  }
  r.PushPath(snake);
  f.emplace().UnmarshalProtoJSON(r);
  r.PopPath();
}

}  // namespace

void ObjectRef::MarshalProtoJSON(::proto::runtime::JsonWriter& w) const {
  w.BeginObject();
  WriteField(w, root_ref, "root_ref", "rootRef");
  if (!bucket_id.empty() || w.Selected("bucketId")) {
    w.Key("bucketId");
    w.String(bucket_id);
  }
  WriteField(w, transform_conf_ref, "transform_conf_ref", "transformConfRef");
  WriteField(w, transform_conf, "transform_conf", "transformConf");
  w.EndObject();
}

void ObjectRef::UnmarshalProtoJSON(::proto::runtime::JsonReader& r) {
  using Kind = ::proto::runtime::JsonReader::Kind;
  if (r.ReadNull()) return;
  if (r.Peek() == Kind::kString) {
    std::string text;
    if (!r.ReadStringToken(&text)) return;
    if (text.size() > kMaxText) {
      r.ValueError(base::errors::New("object reference text is too long"));
      return;
    }
    Reset();
    if (text.empty()) return;
    auto bin = util::base58::Decode(text);
    if (!bin) {
      r.ValueError(bin.error());
      return;
    }
    if (base::errors::Error err = UnmarshalVT(*bin)) r.ValueError(std::move(err));
    return;
  }
  r.ReadObject([&](std::string_view key) {
    if (key == "rootRef" || key == "root_ref") return ReadField(r, root_ref, "root_ref");
    if (key == "bucketId" || key == "bucket_id") return r.ReadString(&bucket_id);
    if (key == "transformConfRef" || key == "transform_conf_ref")
      return ReadField(r, transform_conf_ref, "transform_conf_ref");
    if (key == "transformConf" || key == "transform_conf")
      return ReadField(r, transform_conf, "transform_conf");
    r.SkipValue();
  });
}

}  // namespace db::bucket
