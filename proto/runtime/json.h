// JSON writer and reader states used by generated records.
//
// The writer appends compact JSON to a string; it never fails except where a value has no JSON
// form, which it records (first error wins, "marshal error[ at path %q]: %v").
// The reader walks an input text token by token. Value errors are wrapped with the path of the
// record being read ("unmarshal error at path %q: %v", or "unmarshal error: %v" at the top);
// tokenizer errors are returned as worded here. Once failed, every further call does nothing.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/runtime/record.h"

namespace proto::runtime {

class JsonWriter {
 public:
  explicit JsonWriter(JsonWriteOptions options = {})
      : options_(std::move(options)), has_mask_(!options_.field_mask.empty()) {}

  // Whether enumerations are written by name, given the record family's default.
  bool EnumNames(bool family_default) const {
    return options_.enums == JsonWriteOptions::Enums::kRecordDefault
               ? family_default
               : options_.enums == JsonWriteOptions::Enums::kNames;
  }

  void BeginObject() {
    Value();
    out_ += '{';
    need_comma_ = false;
  }
  void EndObject() {
    out_ += '}';
    need_comma_ = true;
  }
  void BeginArray() {
    Value();
    out_ += '[';
    need_comma_ = false;
  }
  void EndArray() {
    out_ += ']';
    need_comma_ = true;
  }
  // A member name that needs no escaping (generated names).
  void Key(std::string_view name) {
    if (need_comma_) out_ += ',';
    out_ += '"';
    out_ += name;
    out_ += "\":";
    after_key_ = true;
  }
  // A member name of any text (map keys).
  void KeyString(std::string_view name);

  void Null() { Raw("null"); }
  void Bool(bool v) { Raw(v ? "true" : "false"); }
  void Int32(int32_t v);
  void Uint32(uint32_t v);
  void Int64(int64_t v);    // decimal digits in a string
  void Uint64(uint64_t v);  // decimal digits in a string
  void Float(float v);
  void Double(double v);
  void String(std::string_view v);
  void Bytes(std::string_view v);  // standard base64 with padding
  // A bare number, or with names the value's name (its digits in a string when it has none).
  void Enum(int32_t v, const EnumDesc& desc, bool names);
  // Already formed JSON text.
  void Raw(std::string_view json) {
    Value();
    out_ += json;
    need_comma_ = true;
  }

  // The path of the record being written: proto names for error texts, JSON names for the
  // field selection.
  void PushPath(std::string_view field, std::string_view json_name) {
    path_.push_back(field);
    if (has_mask_) json_path_.push_back(json_name);
  }
  void PopPath() {
    path_.pop_back();
    if (has_mask_) json_path_.pop_back();
  }
  // Whether the field selection names the field `json_name` of the record being written.
  bool Selected(std::string_view json_name) const { return has_mask_ && InMask(json_name); }
  // Records the first failure.
  void Fail(Error cause);

  bool failed() const { return static_cast<bool>(error_); }
  const Error& error() const { return error_; }
  std::string& out() { return out_; }

 private:
  void Value() {
    if (!after_key_ && need_comma_) out_ += ',';
    after_key_ = false;
  }

  bool InMask(std::string_view json_name) const;

  JsonWriteOptions options_;
  bool has_mask_;
  std::vector<std::string_view> json_path_;
  std::string out_;
  bool need_comma_ = false;
  bool after_key_ = false;
  std::vector<std::string_view> path_;
  Error error_;
};

class JsonReader {
 public:
  // The JSON kinds, as named in "invalid value type for ...: %s".
  enum class Kind : uint8_t { kNull, kBool, kNumber, kString, kArray, kObject, kInvalid };

  explicit JsonReader(std::string_view input, JsonReadOptions options = {})
      : in_(input), options_(options) {}

  bool failed() const { return static_cast<bool>(error_); }
  const Error& error() const { return error_; }
  const JsonReadOptions& options() const { return options_; }

  // The kind of the next value (after blanks); kInvalid at the end of input or on a bad byte.
  Kind Peek();
  // Consumes `null` when it comes next.
  bool ReadNull();

  // Reads an object, calling on_key(std::string_view key) for each member; on_key must read or
  // skip the value. Keys are passed decoded.
  template <class F>
  void ReadObject(F&& on_key) {
    if (!Enter(Kind::kObject)) return;
    std::string storage;
    std::string_view key;
    bool first = true;
    while (NextKey(first, key, storage)) {
      first = false;
      on_key(key);
      if (failed()) return;
    }
  }
  // Reads an array, calling on_element() for each element.
  template <class F>
  void ReadArray(F&& on_element) {
    if (!Enter(Kind::kArray)) return;
    bool first = true;
    while (NextElement(first)) {
      first = false;
      on_element();
      if (failed()) return;
    }
  }
  // Skips one value of any kind.
  void SkipValue();
  // The raw text of the next value, consumed.
  std::string_view ReadRawValue();

  // Typed values. Each fails with the texts of the record rules and leaves the target unchanged
  // on failure.
  void ReadString(std::string* out);  // null gives ""
  void ReadBytes(std::string* out);   // null gives empty
  void ReadBool(bool* out);           // only true or false
  void ReadInt32(int32_t* out);
  void ReadUint32(uint32_t* out);
  void ReadInt64(int64_t* out);
  void ReadUint64(uint64_t* out);
  void ReadFloat(float* out);  // null gives 0
  void ReadDouble(double* out);
  // A name, a string of decimal digits or a number; null gives 0. With `wrap_unknown` an unknown
  // name fails as "could not read <Enum> enum: unknown value for enum: %q".
  void ReadEnum(int32_t* out, const EnumDesc& desc, bool wrap_unknown = false);
  template <class E>
  void ReadEnumValue(E* out, const EnumDesc& desc, bool wrap_unknown = false) {
    int32_t v = static_cast<int32_t>(*out);
    ReadEnum(&v, desc, wrap_unknown);
    *out = static_cast<E>(v);
  }
  // A JSON string token (not null).
  bool ReadStringToken(std::string* out);
  // A number or a string, as text (for map keys and special values).
  bool ReadNumberOrString(std::string* out, bool* was_string);

  // The path of the record being read: the snake_case names of the enclosing fields.
  void PushPath(std::string_view field) { path_.push_back(field); }
  void PopPath() { path_.pop_back(); }
  // "invalid map key %q for <type> map"
  void MapKeyError(std::string_view key, std::string_view type);
  // "duplicate key %q"
  void DuplicateKeyError(std::string_view key);
  // A value error, wrapped with the current path.
  void ValueError(Error cause);
  // A tokenizer error at the current position: `what` in the runtime's own wording, or with
  // parser_error_context the parser operation `op` and `detail` (`what` when empty) with the
  // text around the position.
  void SyntaxError(std::string_view what, std::string_view op = "ReadAny",
                   std::string_view detail = {});
  // Turns the tokenizer error just recorded while reading an enumeration value into that
  // enumeration's read error ("could not read <Enum> enum: %v").
  void EnumSyntaxError(std::string_view enum_name);

 private:
  // Consumes the opening bracket of an object or array read by a record.
  bool Enter(Kind kind);
  bool NextKey(bool first, std::string_view& key, std::string& storage);
  bool NextElement(bool first);
  // A member name and its colon.
  bool MemberName(std::string_view& key, std::string& storage);
  void SkipBlanks() {
    while (pos_ < in_.size() &&
           (in_[pos_] == ' ' || in_[pos_] == '\t' || in_[pos_] == '\n' || in_[pos_] == '\r'))
      pos_++;
  }
  bool Consume(char c);
  // The byte at the current position, or nothing at the end.
  std::string Found() const;
  bool ReadLiteral(std::string_view word);
  bool ScanString(std::string_view& view, std::string& storage);
  bool ScanNumber(std::string_view& lexeme);
  // Reads an integer value of a field typed `type` into a sign and magnitude.
  template <class T>
  void ReadInteger(T* out, std::string_view type);
  // Whether k is a number or a string; otherwise reports the wrong type for `type` (a syntax
  // error at the end of the input).
  bool CheckNumberOrString(Kind k, std::string_view type);
  template <class T>
  void ReadFloating(T* out, std::string_view type);

  std::string_view in_;
  size_t pos_ = 0;
  int depth_ = 0;    // objects and arrays open
  int nesting_ = 0;  // of those, the ones read by records (recursively)
  JsonReadOptions options_;
  std::vector<std::string_view> path_;
  Error error_;
};

// The kind names used in "invalid value type" errors.
std::string_view KindName(JsonReader::Kind k);

// Parses a JSON member name as an integer or bool map key.
bool ParseMapKey(std::string_view text, int32_t* out);
bool ParseMapKey(std::string_view text, int64_t* out);
bool ParseMapKey(std::string_view text, uint32_t* out);
bool ParseMapKey(std::string_view text, uint64_t* out);
bool ParseMapKey(std::string_view text, bool* out);

// A timestamp: an RFC 3339 string, or a number of milliseconds since 1970; "invalid time: %w".
void ReadTimestampJSON(JsonReader& r, int64_t* seconds, int32_t* nanos);

}  // namespace proto::runtime
