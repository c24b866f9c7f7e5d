// The one-line text form writer used by generated records:
//   TypeName {field: value other: [a, b] nested: Nested {x: 1} map: { "k": "v" }}
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "proto/runtime/format.h"
#include "proto/runtime/record.h"

namespace proto::runtime {

class TextWriter {
 public:
  // "Name {"
  void Begin(std::string_view type_name) {
    out_ += type_name;
    out_ += " {";
    first_.push_back(true);
  }
  void End() {
    out_ += '}';
    first_.pop_back();
  }
  // A field's "name: ", preceded by a space unless it is the record's first.
  void Field(std::string_view name) {
    if (!first_.back()) out_ += ' ';
    first_.back() = false;
    out_ += name;
    out_ += ": ";
  }
  void Raw(std::string_view s) { out_ += s; }
  void String(std::string_view s) { AppendQuoted(out_, s); }
  void Bytes(std::string_view s) {
    out_ += '"';
    AppendBase64(out_, s);
    out_ += '"';
  }
  void Bool(bool v) { out_ += v ? "true" : "false"; }
  void Int(int64_t v);
  void Uint(uint64_t v);
  void Float(float v) { AppendTextFloat(out_, v); }
  void Double(double v) { AppendTextDouble(out_, v); }
  // The name (or digits), in double quotes unless `quoted` is false.
  void Enum(int32_t v, const EnumDesc& desc, bool quoted);

  std::string& out() { return out_; }

 private:
  std::string out_;
  std::vector<bool> first_;
};

}  // namespace proto::runtime
