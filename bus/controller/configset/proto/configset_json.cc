// The JSON form of ControllerConfig: "rev" as a decimal string (a number is read too, also under
// "revision"); "config" as the configuration's own JSON object when the bytes hold one, else as
// standard base64 without padding.
#include "bus/controller/configset/proto/configset.pb.h"
#include "proto/runtime/format.h"
#include "proto/runtime/json.h"

namespace bus::controller::configset::proto {

namespace {

std::string Base64NoPad(std::string_view data) {
  std::string out;
  ::proto::runtime::AppendBase64(out, data);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

}  // namespace

void ControllerConfig::MarshalProtoJSON(::proto::runtime::JsonWriter& w) const {
  w.BeginObject();
  if (!id.empty() || w.Selected("id")) {
    w.Key("id");
    w.String(id);
  }
  if (rev != 0 || w.Selected("rev")) {
    w.Key("rev");
    w.Uint64(rev);
  }
  if (!config.empty() || w.Selected("config")) {
    w.Key("config");
    if (config.size() >= 2 && config.front() == '{' && config.back() == '}') {
      w.Raw(config);
    } else {
      w.String(Base64NoPad(config));
    }
  }
  w.EndObject();
}

void ControllerConfig::UnmarshalProtoJSON(::proto::runtime::JsonReader& r) {
  using Kind = ::proto::runtime::JsonReader::Kind;
  if (r.ReadNull()) return;
  r.ReadObject([&](std::string_view key) {
    if (key == "id") {
      r.ReadString(&id);
    } else if (key == "rev" || key == "revision") {
      r.ReadUint64(&rev);
    } else if (key == "config") {
      switch (r.Peek()) {
        case Kind::kNull:
          r.ReadNull();
          break;
        case Kind::kString: {
          std::string text;
          r.ReadString(&text);
          if (text.find('=') != std::string::npos) {
            r.ValueError(
                base::errors::Errorf("illegal base64 data at input byte {}", text.find('=')));
            break;
          }
          std::string out;
          if (auto err = ::proto::runtime::DecodeBase64(text, &out)) {
            r.ValueError(err);
            break;
          }
          config = std::move(out);
          break;
        }
        case Kind::kObject:
          config = std::string(r.ReadRawValue());
          break;
        default: {
          // The numbers of the JSON value kinds: 0 invalid, 2 number, 4 boolean, 5 array.
          int kind = 0;
          switch (r.Peek()) {
            case Kind::kNumber:
              kind = 2;
              break;
            case Kind::kBool:
              kind = 4;
              break;
            case Kind::kArray:
              kind = 5;
              break;
            default:
              kind = 0;
          }
          r.ValueError(base::errors::Errorf("invalid json value for config: type {}", kind));
        }
      }
    } else {
      r.SkipValue();
    }
  });
}

}  // namespace bus::controller::configset::proto
