// The JSON form of a step configuration. The step's own configuration is written as a nested
// JSON object when its bytes hold JSON text, so a configuration written by hand stays readable,
// and as unpadded standard base64 otherwise. Reading takes an object as its raw text, byte for
// byte, and a string as base64.
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "db/block/transform/transform.pb.h"
#include "proto/runtime/format.h"
#include "proto/runtime/json.h"

namespace db::block::transform {
namespace {

using base::errors::Error;

// The parser's complaint about text that should hold one JSON value, or null when it does.
Error CheckJsonValue(std::string_view text) {
  try {
    nlohmann::json doc = nlohmann::json::parse(text.begin(), text.end());
    (void)doc;
    return nullptr;
  } catch (const nlohmann::json::exception& e) {
    return base::errors::New(e.what());
  }
}

}  // namespace

void StepConfig::MarshalProtoJSON(::proto::runtime::JsonWriter& w) const {
  w.BeginObject();
  if (!id.empty() || w.Selected("id")) {
    w.Key("id");
    w.String(id);
  }
  if (!config.empty()) {
    w.Key("config");
    if (config.size() >= 2 && config.front() == '{' && config.back() == '}') {
      if (Error err = CheckJsonValue(config)) {
        w.Fail(base::errors::Wrap(std::move(err), "unable to parse config json"));
        w.Null();
      } else {
        w.Raw(config);
      }
    } else {
      std::string b64;
      ::proto::runtime::AppendBase64(b64, config);
      while (!b64.empty() && b64.back() == '=') b64.pop_back();
      w.String(b64);
    }
  } else if (w.Selected("config")) {
    w.Key("config");
    w.String("");
  }
  w.EndObject();
}

void StepConfig::UnmarshalProtoJSON(::proto::runtime::JsonReader& r) {
  using Kind = ::proto::runtime::JsonReader::Kind;
  if (r.ReadNull()) return;
  r.ReadObject([&](std::string_view key) {
    if (key == "id") {
      r.ReadString(&id);
      return;
    }
    if (key != "config") {
      r.SkipValue();
      return;
    }
    if (r.ReadNull()) return;
    switch (r.Peek()) {
      case Kind::kString: {
        std::string text;
        if (!r.ReadStringToken(&text)) return;
        std::string bin;
        if (Error err = ::proto::runtime::DecodeBase64(text, &bin)) {
          r.ValueError(
              base::errors::Wrap(std::move(err), "unmarshal config value as base64 string"));
          return;
        }
        config = std::move(bin);
        return;
      }
      case Kind::kObject:
        config = std::string(r.ReadRawValue());
        return;
      default:
        r.ValueError(base::errors::New("invalid json value for config"));
        r.SkipValue();
        return;
    }
  });
}

}  // namespace db::block::transform
