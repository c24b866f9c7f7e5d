// Object type rules of a mod release and the check of one stored document.
#include <fmt/format.h>

#include <set>

#include "sdk/ostravine/document.h"
#include "sdk/ostravine/mods.h"
#include "sdk/ostravine/text.h"

namespace ostravine {

using base::errors::Errorf;
using base::errors::New;
using proto::runtime::OrDefault;

namespace {

constexpr size_t kMaxObjectTypes = 32;
constexpr uint32_t kMaxObjectBytes = 65536;
constexpr uint32_t kDefaultObjectBytes = 4096;
constexpr size_t kMaxFields = 64;
constexpr size_t kMaxIndexes = 4;
constexpr std::string_view kReservedPrefix = "ovn-";

const RE2& TypeNamePattern() {
  static const RE2 re("[a-z][a-z0-9-]{0,31}");
  return re;
}
const RE2& FieldNamePattern() {
  static const RE2 re("[A-Za-z_][A-Za-z0-9_]{0,63}");
  return re;
}

bool KnownKind(std::string_view k) {
  return k == "string" || k == "number" || k == "boolean" || k == "object" || k == "array" ||
         k == "any";
}

bool IndexableKind(std::string_view k) { return k == "string" || k == "number" || k == "boolean"; }

// Whether the value is of the declared kind; a kind outside the table takes every value.
bool OfKind(const JsonValue& v, std::string_view kind) {
  using K = JsonValue::Kind;
  if (kind == "string") return v.kind == K::kString;
  if (kind == "number") return v.kind == K::kNumber;
  if (kind == "boolean") return v.kind == K::kBool;
  if (kind == "object") return v.kind == K::kObject;
  if (kind == "array") return v.kind == K::kArray;
  return true;
}

// A JSON string literal of the bytes: quotes, backslashes and control bytes escaped, every other
// byte as it is.
std::string StringLiteral(std::string_view s) {
  std::string out = "\"";
  for (char ch : s) {
    switch (ch) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(ch) < 0x20) {
          out += fmt::format("\\u{:04x}", static_cast<unsigned char>(ch));
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

}  // namespace

// The text of one indexed value, or none when it cannot be indexed.
std::optional<std::string> CanonicalIndexValue(const JsonValue* v) {
  if (!v) return std::nullopt;
  switch (v->kind) {
    case JsonValue::Kind::kString:
      return StringLiteral(v->text);
    case JsonValue::Kind::kNumber:
      if (auto d = v->Number()) return text::ShortestNumber(*d);
      return std::nullopt;
    case JsonValue::Kind::kBool:
      return v->boolean ? "true" : "false";
    default:
      return std::nullopt;
  }
}

Error ValidateObjectTypes(const List<ModObjectType>& types) {
  if (types.size() > kMaxObjectTypes)
    return Errorf("mod.json declares more than {} objectTypes", kMaxObjectTypes);
  std::set<std::string_view> names;
  for (const auto& owned : types) {
    const ModObjectType& t = owned.value_or_default();
    if (Error err = Validate(&t)) return err;
    if (!names.insert(t.name).second)
      return Errorf("mod.json declares objectType {} twice", text::Q(t.name));
  }
  return nullptr;
}

Error Validate(const ModObjectType* type) {
  const ModObjectType& t = OrDefault(type);
  const std::string name = text::Q(t.name);
  if (!text::Matches(TypeNamePattern(), t.name))
    return New(
        "mod.json objectType names must be lowercase letters, digits and dashes, starting with a "
        "letter");
  if (t.name == "player") return Errorf("objectType {} is reserved for player data", name);
  if (t.name == "settings") return Errorf("objectType {} is reserved for player settings", name);
  if (t.name == "freestyle-goals")
    return Errorf("objectType {} is reserved for Freestyle goals", name);
  if (t.max_bytes > kMaxObjectBytes)
    return Errorf("objectType {} maxBytes exceeds {}", name, kMaxObjectBytes);
  if (t.writers < MOD_OBJECT_WRITERS_PLAYERS || t.writers > MOD_OBJECT_WRITERS_SERVERS)
    return Errorf("objectType {} writers must be players, developers or servers", name);
  if (t.fields.size() > kMaxFields)
    return Errorf("objectType {} declares more than {} fields", name, kMaxFields);
  std::set<std::string_view> fields;
  for (const auto& owned : t.fields) {
    const ModObjectField& f = owned.value_or_default();
    if (!text::Matches(FieldNamePattern(), f.name))
      return Errorf("objectType {} field {} must be a plain identifier", name, text::Q(f.name));
    if (!KnownKind(f.kind))
      return Errorf(
          "objectType {} field {} kind must be string, number, boolean, object, array or any", name,
          text::Q(f.name));
    if (!fields.insert(f.name).second)
      return Errorf("objectType {} declares field {} twice", name, text::Q(f.name));
  }
  if (t.indexes.size() > kMaxIndexes)
    return Errorf("objectType {} declares more than {} indexes", name, kMaxIndexes);
  std::set<std::string_view> indexes;
  for (const std::string& index : t.indexes) {
    if (!text::Matches(FieldNamePattern(), index) || !indexes.insert(index).second)
      return Errorf("objectType {} index {} must be a distinct field name", name, text::Q(index));
    if (t.fields.empty()) continue;
    const ModObjectField* f = Field(&t, index);
    if (!f || !IndexableKind(f->kind))
      return Errorf("objectType {} index {} must name a string, number or boolean field", name,
                    text::Q(index));
  }
  return nullptr;
}

const ModObjectField* Field(const ModObjectType* t, std::string_view name) {
  for (const auto& f : OrDefault(t).fields)
    if (f.value_or_default().name == name) return &f.value_or_default();
  return nullptr;
}

uint32_t Limit(const ModObjectType* t) {
  uint32_t n = OrDefault(t).max_bytes;
  return n == 0 ? kDefaultObjectBytes : n;
}

base::errors::Result<std::map<std::string, std::string>> CheckDocument(const ModObjectType* type,
                                                                       std::string_view doc) {
  using base::errors::Fail;
  const ModObjectType& t = OrDefault(type);
  const uint32_t limit = Limit(&t);
  if (doc.size() > limit)
    return Fail(Errorf("A {} document is limited to {} bytes", t.name, limit));
  std::optional<JsonValue> parsed = ParseDocument(doc);
  if (!parsed) return Fail(Errorf("A {} document must be JSON", t.name));
  const bool object = parsed->kind == JsonValue::Kind::kObject;
  if (!t.fields.empty()) {
    if (!object) return Fail(Errorf("A {} document must be a JSON object", t.name));
    for (const JsonValue::Member& m : parsed->members) {
      if (!Field(&t, m.key))
        return Fail(Errorf("A {} document has no field {}", t.name, text::Q(m.key)));
    }
    for (const auto& owned : t.fields) {
      const ModObjectField& f = owned.value_or_default();
      const JsonValue* v = parsed->Find(f.name);
      if (!v || v->kind == JsonValue::Kind::kNull) {
        if (f.optional) continue;
        return Fail(Errorf("A {} document needs {}", t.name, text::Q(f.name)));
      }
      if (!OfKind(*v, f.kind))
        return Fail(Errorf("A {} document's {} must be a {}", t.name, text::Q(f.name), f.kind));
    }
  }
  std::map<std::string, std::string> index;
  if (object) {
    for (const std::string& name : t.indexes) {
      if (auto text = CanonicalIndexValue(parsed->Find(name))) index[name] = std::move(*text);
    }
  }
  return index;
}

const ModObjectType* ObjectType(const ModRelease* r, std::string_view name) {
  for (const auto& t : OrDefault(r).object_types)
    if (t.value_or_default().name == name) return &t.value_or_default();
  return nullptr;
}

Error CheckReservedObjectTypes(const ModRelease* r) {
  for (const auto& owned : OrDefault(r).object_types) {
    const ModObjectType& t = owned.value_or_default();
    if (t.name.starts_with(kReservedPrefix))
      return Errorf("objectType {} is reserved: names starting {} are Ostravine's own",
                    text::Q(t.name), text::Q(kReservedPrefix));
  }
  return nullptr;
}

}  // namespace ostravine
