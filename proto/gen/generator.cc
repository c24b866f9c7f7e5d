#include "proto/gen/generator.h"

#include <algorithm>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <google/protobuf/descriptor.pb.h>
#include <google/protobuf/io/printer.h>
#include <google/protobuf/io/zero_copy_stream.h>

#include "proto/gen/names.h"
#include "proto/gen/services.h"
#include "proto/options.pb.h"

namespace proto::gen {

namespace {

using google::protobuf::FieldDescriptor;
using google::protobuf::io::Printer;

// ---- options ----

ost::RecordRules RulesOf(const Descriptor* d) {
  ost::RecordRules rules = d->file()->options().GetExtension(ost::file_rules);
  std::vector<const Descriptor*> chain;
  for (const Descriptor* m = d; m; m = m->containing_type()) chain.push_back(m);
  for (auto it = chain.rbegin(); it != chain.rend(); ++it)
    rules.MergeFrom((*it)->options().GetExtension(ost::rules));
  return rules;
}

ost::RecordRules RulesOf(const EnumDescriptor* e) {
  if (e->containing_type()) return RulesOf(e->containing_type());
  return e->file()->options().GetExtension(ost::file_rules);
}

bool TextHidden(const FieldDescriptor* f) {
  return f->options().GetExtension(ost::field).text_hidden();
}

// ---- field classification ----

bool IsMessage(const FieldDescriptor* f) { return f->type() == FieldDescriptor::TYPE_MESSAGE; }
bool IsLen(const FieldDescriptor* f) {
  return f->type() == FieldDescriptor::TYPE_STRING || f->type() == FieldDescriptor::TYPE_BYTES ||
         IsMessage(f);
}
const OneofDescriptor* RealOneof(const FieldDescriptor* f) { return f->real_containing_oneof(); }
bool IsOptionalScalar(const FieldDescriptor* f) {
  return !f->is_repeated() && !IsMessage(f) && f->has_presence() && !RealOneof(f);
}
bool IsWkt(const Descriptor* d, const char* name) {
  return d->full_name() == std::string("google.protobuf.") + name;
}

int WireType(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE:
    case FieldDescriptor::TYPE_FIXED64:
    case FieldDescriptor::TYPE_SFIXED64:
      return 1;
    case FieldDescriptor::TYPE_FLOAT:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_SFIXED32:
      return 5;
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE:
      return 2;
    default:
      return 0;
  }
}

std::string ScalarType(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_DOUBLE: return "double";
    case FieldDescriptor::TYPE_FLOAT: return "float";
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64: return "int64_t";
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64: return "uint64_t";
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32: return "int32_t";
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32: return "uint32_t";
    case FieldDescriptor::TYPE_BOOL: return "bool";
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: return "std::string";
    case FieldDescriptor::TYPE_ENUM: return QualifiedName(f->enum_type());
    case FieldDescriptor::TYPE_MESSAGE: return QualifiedName(f->message_type());
    default: return "void";
  }
}

// The type of one held value: records are held through Owned.
std::string HeldType(const FieldDescriptor* f) {
  if (IsMessage(f)) return "::proto::runtime::Owned<" + ScalarType(f) + ">";
  return ScalarType(f);
}

std::string ZeroValue(const FieldDescriptor* f) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES:
    case FieldDescriptor::TYPE_MESSAGE: return "";
    case FieldDescriptor::TYPE_BOOL: return "false";
    case FieldDescriptor::TYPE_ENUM: return "static_cast<" + ScalarType(f) + ">(0)";
    default: return "0";
  }
}

std::string MapKeyType(const FieldDescriptor* f) { return ScalarType(f->message_type()->map_key()); }
std::string MapValueType(const FieldDescriptor* f) {
  return HeldType(f->message_type()->map_value());
}

std::string FieldType(const FieldDescriptor* f) {
  if (f->is_map())
    return "::proto::runtime::Map<" + MapKeyType(f) + ", " + MapValueType(f) + ">";
  if (f->is_repeated()) return "std::vector<" + HeldType(f) + ">";
  if (IsOptionalScalar(f)) return "std::optional<" + ScalarType(f) + ">";
  return HeldType(f);
}

std::string EnumDescCall(const EnumDescriptor* e) { return QualifiedName(e) + "_Desc()"; }

// ---- binary pieces ----

uint64_t Key(const FieldDescriptor* f, int wt) {
  return (static_cast<uint64_t>(f->number()) << 3) | static_cast<uint64_t>(wt);
}
uint64_t Key(int number, int wt) { return (static_cast<uint64_t>(number) << 3) | wt; }

size_t VarintLen(uint64_t v) {
  size_t n = 1;
  while (v >= 0x80) v >>= 7, n++;
  return n;
}

// Statements that write a key back to front.
std::string PutKey(uint64_t key) {
  std::vector<uint8_t> bytes;
  while (key >= 0x80) {
    bytes.push_back(static_cast<uint8_t>(key) | 0x80);
    key >>= 7;
  }
  bytes.push_back(static_cast<uint8_t>(key));
  std::string s;
  for (auto it = bytes.rbegin(); it != bytes.rend(); ++it) s += fmt::format("*--p = 0x{:02x}; ", *it);
  return s;
}

// The uint64 varint form of a value.
std::string VarintOf(const FieldDescriptor* f, const std::string& v) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32: return "::proto::runtime::SignExtend(" + v + ")";
    case FieldDescriptor::TYPE_ENUM:
      return "::proto::runtime::SignExtend(static_cast<int32_t>(" + v + "))";
    case FieldDescriptor::TYPE_SINT32: return "::proto::runtime::ZigZag32(" + v + ")";
    case FieldDescriptor::TYPE_SINT64: return "::proto::runtime::ZigZag64(" + v + ")";
    case FieldDescriptor::TYPE_BOOL: return "static_cast<uint64_t>(" + v + " ? 1 : 0)";
    default: return "static_cast<uint64_t>(" + v + ")";
  }
}

// A value of the field's type from the uint64 varint x or the fixed-width bits.
std::string FromVarint(const FieldDescriptor* f, const std::string& x) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32: return "static_cast<int32_t>(" + x + ")";
    case FieldDescriptor::TYPE_UINT32: return "static_cast<uint32_t>(" + x + ")";
    case FieldDescriptor::TYPE_INT64: return "static_cast<int64_t>(" + x + ")";
    case FieldDescriptor::TYPE_UINT64: return x;
    case FieldDescriptor::TYPE_SINT32: return "::proto::runtime::UnZigZag32(" + x + ")";
    case FieldDescriptor::TYPE_SINT64: return "::proto::runtime::UnZigZag64(" + x + ")";
    case FieldDescriptor::TYPE_BOOL: return "(" + x + " != 0)";
    case FieldDescriptor::TYPE_ENUM:
      return "static_cast<" + ScalarType(f) + ">(static_cast<int32_t>(" + x + "))";
    case FieldDescriptor::TYPE_FLOAT: return "std::bit_cast<float>(" + x + ")";
    case FieldDescriptor::TYPE_DOUBLE: return "std::bit_cast<double>(" + x + ")";
    case FieldDescriptor::TYPE_SFIXED32: return "static_cast<int32_t>(" + x + ")";
    case FieldDescriptor::TYPE_SFIXED64: return "static_cast<int64_t>(" + x + ")";
    default: return x;
  }
}

std::string FixedBits(const FieldDescriptor* f, const std::string& v) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_FLOAT: return "std::bit_cast<uint32_t>(" + v + ")";
    case FieldDescriptor::TYPE_DOUBLE: return "std::bit_cast<uint64_t>(" + v + ")";
    case FieldDescriptor::TYPE_SFIXED32: return "static_cast<uint32_t>(" + v + ")";
    case FieldDescriptor::TYPE_SFIXED64: return "static_cast<uint64_t>(" + v + ")";
    default: return v;
  }
}

// Size of one value without its key. `v` is the value (for records: a const R&).
std::string ValueSize(const FieldDescriptor* f, const std::string& v) {
  switch (WireType(f)) {
    case 1: return "8";
    case 5: return "4";
    case 2:
      if (IsMessage(f)) return "::proto::runtime::LenSize(" + v + ".SizeVT())";
      return "::proto::runtime::LenSize(" + v + ".size())";
    default:
      if (f->type() == FieldDescriptor::TYPE_BOOL) return "1";
      return "::proto::runtime::VarintSize(" + VarintOf(f, v) + ")";
  }
}

// Writes one value (no key) back to front.
std::string PutValue(const FieldDescriptor* f, const std::string& v) {
  switch (WireType(f)) {
    case 1: return "p = ::proto::runtime::PutFixed64(p, " + FixedBits(f, v) + ");";
    case 5: return "p = ::proto::runtime::PutFixed32(p, " + FixedBits(f, v) + ");";
    case 2:
      if (IsMessage(f))
        return "{ uint8_t* e = p; p = " + v + ".WriteVT(p); p = ::proto::runtime::PutVarint(p, "
               "static_cast<uint64_t>(e - p)); }";
      return "p = ::proto::runtime::PutLenBytes(p, " + v + ");";
    default:
      if (f->type() == FieldDescriptor::TYPE_BOOL) return "*--p = " + v + " ? 1 : 0;";
      return "p = ::proto::runtime::PutVarint(p, " + VarintOf(f, v) + ");";
  }
}

// Reads one scalar value (not a record) at p, bounded by `end_expr`, and runs `sink` with the
// value expression substituted for $.
std::string ReadScalar(const FieldDescriptor* f, const std::string& end_expr,
                       const std::string& begin_expr, const std::string& sink) {
  auto with = [&](const std::string& v) {
    std::string s = sink;
    size_t pos = s.find('$');
    return s.replace(pos, 1, v);
  };
  switch (WireType(f)) {
    case 1:
      return "{ uint64_t x; PROTO_RT_TRY(kRules, ::proto::runtime::ReadFixed64(p, " + end_expr +
             ", x)); " + with(FromVarint(f, "x")) + " }";
    case 5:
      return "{ uint32_t x; PROTO_RT_TRY(kRules, ::proto::runtime::ReadFixed32(p, " + end_expr +
             ", x)); " + with(FromVarint(f, "x")) + " }";
    case 2:
      return "{ std::string x; PROTO_RT_TRY(kRules, ::proto::runtime::ReadString(p, " +
             end_expr + ", " + begin_expr + ", x)); " + with("std::move(x)") + " }";
    default:
      return "{ uint64_t x; PROTO_RT_TRY(kRules, ::proto::runtime::ReadVarint(p, " + end_expr +
             ", x)); " + with(FromVarint(f, "x")) + " }";
  }
}

// Reads a length-delimited record at p into `target` (merging).
std::string ReadRecord(const std::string& end_expr, const std::string& begin_expr,
                       const std::string& target) {
  return "{ size_t n; PROTO_RT_TRY(kRules, ::proto::runtime::ReadLength(p, " + end_expr + ", " +
         begin_expr +
         ", n)); if (depth <= 0) return ::proto::runtime::ErrMaxDepth; if (::base::errors::Error "
         "err = " +
         target + ".ReadVT(p, p + n, depth - 1)) return err; p += n; }";
}

// The test that a scalar is not its zero value.
std::string NonZero(const FieldDescriptor* f, const std::string& v) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_STRING:
    case FieldDescriptor::TYPE_BYTES: return "!" + v + ".empty()";
    case FieldDescriptor::TYPE_BOOL: return v;
    case FieldDescriptor::TYPE_ENUM: return "static_cast<int32_t>(" + v + ") != 0";
    default: return v + " != 0";
  }
}

// ---- JSON and text pieces ----

std::string JsonValue(const FieldDescriptor* f, const std::string& v, bool enum_names) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32: return "w.Int32(" + v + ");";
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32: return "w.Uint32(" + v + ");";
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64: return "w.Int64(" + v + ");";
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64: return "w.Uint64(" + v + ");";
    case FieldDescriptor::TYPE_BOOL: return "w.Bool(" + v + ");";
    case FieldDescriptor::TYPE_FLOAT: return "w.Float(" + v + ");";
    case FieldDescriptor::TYPE_DOUBLE: return "w.Double(" + v + ");";
    case FieldDescriptor::TYPE_STRING: return "w.String(" + v + ");";
    case FieldDescriptor::TYPE_BYTES: return "w.Bytes(" + v + ");";
    case FieldDescriptor::TYPE_ENUM:
      return "w.Enum(static_cast<int32_t>(" + v + "), " + EnumDescCall(f->enum_type()) +
             ", w.EnumNames(" + (enum_names ? "true" : "false") + "));";
    default: return v + ".MarshalProtoJSON(w);";
  }
}

// Reads one scalar JSON value into the lvalue `target`.
std::string JsonReadScalar(const FieldDescriptor* f, const std::string& target, bool wrap_enum) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32: return "r.ReadInt32(&" + target + ");";
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32: return "r.ReadUint32(&" + target + ");";
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64: return "r.ReadInt64(&" + target + ");";
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64: return "r.ReadUint64(&" + target + ");";
    case FieldDescriptor::TYPE_BOOL: return "r.ReadBool(&" + target + ");";
    case FieldDescriptor::TYPE_FLOAT: return "r.ReadFloat(&" + target + ");";
    case FieldDescriptor::TYPE_DOUBLE: return "r.ReadDouble(&" + target + ");";
    case FieldDescriptor::TYPE_STRING: return "r.ReadString(&" + target + ");";
    case FieldDescriptor::TYPE_BYTES: return "r.ReadBytes(&" + target + ");";
    case FieldDescriptor::TYPE_ENUM:
      return "r.ReadEnumValue(&" + target + ", " + EnumDescCall(f->enum_type()) +
             (wrap_enum ? ", true" : "") + ");";
    default: return "";
  }
}

std::string TextValue(const FieldDescriptor* f, const std::string& v, bool enum_quoted) {
  switch (f->type()) {
    case FieldDescriptor::TYPE_INT32:
    case FieldDescriptor::TYPE_SINT32:
    case FieldDescriptor::TYPE_SFIXED32:
    case FieldDescriptor::TYPE_INT64:
    case FieldDescriptor::TYPE_SINT64:
    case FieldDescriptor::TYPE_SFIXED64: return "t.Int(" + v + ");";
    case FieldDescriptor::TYPE_UINT32:
    case FieldDescriptor::TYPE_FIXED32:
    case FieldDescriptor::TYPE_UINT64:
    case FieldDescriptor::TYPE_FIXED64: return "t.Uint(" + v + ");";
    case FieldDescriptor::TYPE_BOOL: return "t.Bool(" + v + ");";
    case FieldDescriptor::TYPE_FLOAT: return "t.Float(" + v + ");";
    case FieldDescriptor::TYPE_DOUBLE: return "t.Double(" + v + ");";
    case FieldDescriptor::TYPE_STRING: return "t.String(" + v + ");";
    case FieldDescriptor::TYPE_BYTES: return "t.Bytes(" + v + ");";
    case FieldDescriptor::TYPE_ENUM:
      return "t.Enum(static_cast<int32_t>(" + v + "), " + EnumDescCall(f->enum_type()) + ", " +
             (enum_quoted ? "true" : "false") + ");";
    default: return v + ".WriteText(t);";
  }
}

// ---- code buffer ----

class Code {
 public:
  template <class... Args>
  void operator()(fmt::format_string<Args...> f, Args&&... args) {
    s_ += fmt::format(f, std::forward<Args>(args)...);
    s_ += '\n';
  }
  void Raw(const std::string& s) { s_ += s; }
  std::string& str() { return s_; }

 private:
  std::string s_;
};

// ---- per message ----

class MessageGen {
 public:
  explicit MessageGen(const Descriptor* d) : d_(d), rules_(RulesOf(d)), name_(ClassName(d)) {
    for (int i = 0; i < d->field_count(); i++) fields_.push_back(d->field(i));
    by_number_ = fields_;
    std::sort(by_number_.begin(), by_number_.end(),
              [](auto* a, auto* b) { return a->number() < b->number(); });
  }

  void Declaration(Code& h);
  void Definition(Code& c);

 private:
  // Fields in the order of the JSON and text forms.
  const std::vector<const FieldDescriptor*>& FormOrder() const {
    return rules_.declaration_order() ? fields_ : by_number_;
  }
  // The text form's order: the form order, or with every oneof's members moved to the place of
  // its lowest-numbered member.
  std::vector<const FieldDescriptor*> TextOrder() const {
    if (!rules_.text_oneof_at_first_member()) return FormOrder();
    std::vector<const FieldDescriptor*> out;
    std::set<const OneofDescriptor*> done;
    for (const FieldDescriptor* f : by_number_) {
      const OneofDescriptor* o = RealOneof(f);
      if (!o) {
        out.push_back(f);
      } else if (done.insert(o).second) {
        for (int i = 0; i < o->field_count(); i++) out.push_back(o->field(i));
      }
    }
    return out;
  }
  bool EnumNames() const { return rules_.json_enum_names(); }

  void SizeField(Code& c, const FieldDescriptor* f);
  void WriteField(Code& c, const FieldDescriptor* f);
  void ReadField(Code& c, const FieldDescriptor* f);
  void EqualField(Code& c, const FieldDescriptor* f);
  void JsonWriteField(Code& c, const FieldDescriptor* f);
  void JsonReadField(Code& c, const FieldDescriptor* f);
  void TextField(Code& c, const FieldDescriptor* f);
  void WktJson(Code& c);
  bool IsWktJson() const {
    return IsWkt(d_, "Timestamp") || IsWkt(d_, "Struct") || IsWkt(d_, "Value") ||
           IsWkt(d_, "ListValue");
  }

  // The expression for a oneof member's stored value inside `m` (a pointer to its wrapper).
  static std::string MemberValue(const FieldDescriptor* f) { return "m->" + MemberName(f); }
  std::string OneofAccess(const FieldDescriptor* f) const {
    return "this->" + MemberName(RealOneof(f));
  }

  const Descriptor* d_;
  ost::RecordRules rules_;
  std::string name_;
  std::vector<const FieldDescriptor*> fields_;
  std::vector<const FieldDescriptor*> by_number_;
};

void MessageGen::Declaration(Code& h) {
  // Oneof member wrappers come first: the variant needs them complete.
  for (int i = 0; i < d_->real_oneof_decl_count(); i++) {
    const OneofDescriptor* o = d_->oneof_decl(i);
    for (int j = 0; j < o->field_count(); j++) {
      const FieldDescriptor* f = o->field(j);
      std::string init = ZeroValue(f).empty() ? "" : " = " + ZeroValue(f);
      h("// Member {} of oneof {}.{}.", f->name(), name_, o->name());
      h("struct {} {{", OneofMemberType(f));
      h("  {} {}{};", HeldType(f), MemberName(f), init);
      h("}};");
    }
  }
  h("");
  h("class {} final : public ::proto::runtime::Message {{", name_);
  h(" public:");
  // Defined in the record's source file, so that a file using the record does not compile the
  // copies and destructors of every record nested inside it.
  h("  {0}();", name_);
  h("  {0}(const {0}&);", name_);
  h("  {0}({0}&&) noexcept;", name_);
  h("  {0}& operator=(const {0}&);", name_);
  h("  {0}& operator=({0}&&) noexcept;", name_);
  h("  ~{0}() override;", name_);
  for (int i = 0; i < d_->nested_type_count(); i++) {
    if (d_->nested_type(i)->options().map_entry()) continue;
    h("  using {} = {};", d_->nested_type(i)->name(), ClassName(d_->nested_type(i)));
  }
  for (int i = 0; i < d_->enum_type_count(); i++) {
    const EnumDescriptor* e = d_->enum_type(i);
    h("  using {} = {};", e->name(), ClassName(e));
    for (int j = 0; j < e->value_count(); j++)
      h("  static constexpr {} {} = {};", ClassName(e), e->value(j)->name(),
        EnumeratorName(e->value(j)));
  }
  h("");
  for (const FieldDescriptor* f : fields_) {
    if (RealOneof(f)) continue;
    std::string init;
    if (!f->is_repeated() && !IsOptionalScalar(f) && !ZeroValue(f).empty())
      init = " = " + ZeroValue(f);
    h("  {} {}{};", FieldType(f), MemberName(f), init);
  }
  for (int i = 0; i < d_->real_oneof_decl_count(); i++) {
    const OneofDescriptor* o = d_->oneof_decl(i);
    std::string types = "std::monostate";
    for (int j = 0; j < o->field_count(); j++) types += ", " + OneofMemberType(o->field(j));
    h("  std::variant<{}> {};", types, MemberName(o));
  }
  h("  // Fields the reader did not know, as read (key included); written back last.");
  h("  std::string unknown_fields_;");
  h("");
  // Getters.
  for (const FieldDescriptor* f : fields_) {
    std::string get = "Get" + UpperCamel(f->name());
    if (RealOneof(f)) {
      if (IsMessage(f)) {
        h("  const {}& {}() const;", ScalarType(f), get);
      } else {
        h("  {} {}() const;", IsLen(f) ? "const std::string&" : ScalarType(f), get);
      }
    } else if (f->is_repeated() || (IsLen(f) && !IsMessage(f))) {
      h("  const {}& {}() const {{ return {}; }}", FieldType(f), get, MemberName(f));
    } else if (IsMessage(f)) {
      h("  const {}& {}() const;", ScalarType(f), get);
      h("  bool Has{}() const {{ return static_cast<bool>({}); }}", UpperCamel(f->name()),
        MemberName(f));
    } else if (IsOptionalScalar(f)) {
      h("  {} {}() const {{ return {}.value_or({}); }}", ScalarType(f), get, MemberName(f),
        ZeroValue(f).empty() ? ScalarType(f) + "()" : ZeroValue(f));
      h("  bool Has{}() const {{ return {}.has_value(); }}", UpperCamel(f->name()), MemberName(f));
    } else {
      h("  {} {}() const {{ return {}; }}", ScalarType(f), get, MemberName(f));
    }
  }
  // Oneof getters: the member held (std::monostate when none).
  for (int i = 0; i < d_->real_oneof_decl_count(); i++) {
    const OneofDescriptor* o = d_->oneof_decl(i);
    std::string types = "std::monostate";
    for (int j = 0; j < o->field_count(); j++) types += ", " + OneofMemberType(o->field(j));
    h("  const std::variant<{}>& Get{}() const {{ return {}; }}", types, UpperCamel(o->name()),
      MemberName(o));
  }
  h("");
  h("  std::string_view TypeName() const override {{ return {}; }}", CppString(name_));
  if (rules_.json_parser_error_context()) {
    h("  bool JsonParserErrorContext() const override {{ return true; }}");
  }
  h("  size_t SizeVT() const override;");
  h("  uint8_t* WriteVT(uint8_t* end) const override;");
  h("  ::base::errors::Error ReadVT(const uint8_t* p, const uint8_t* end, int depth) override;");
  h("  void MarshalProtoJSON(::proto::runtime::JsonWriter& w) const override;");
  h("  void UnmarshalProtoJSON(::proto::runtime::JsonReader& r) override;");
  h("  void WriteText(::proto::runtime::TextWriter& t) const override;");
  h("  void Reset() override;");
  h("  std::unique_ptr<::proto::runtime::Message> CloneMessageVT() const override;");
  h("  bool EqualMessageVT(const ::proto::runtime::Message& other) const override;");
  h("  // A deep copy.");
  h("  {} CloneVT() const {{ return *this; }}", name_);
  h("  bool EqualVT(const {}& other) const;", name_);
  h("  friend bool operator==(const {0}& a, const {0}& b) {{ return a.EqualVT(b); }}", name_);
  h("}};");
  h("");
}

void MessageGen::SizeField(Code& c, const FieldDescriptor* f) {
  // Fields are reached through this->, so that no local of the generated code hides one;
  // a oneof member is reached through its wrapper (m->name).
  std::string m = RealOneof(f) ? MemberName(f) : "this->" + MemberName(f);
  size_t ks = VarintLen(Key(f, 0));
  if (f->is_map()) {
    const FieldDescriptor* kf = f->message_type()->map_key();
    const FieldDescriptor* vf = f->message_type()->map_value();
    std::string vsize = IsMessage(vf) ? "::proto::runtime::LenSize(v ? v->SizeVT() : 0)"
                                      : ValueSize(vf, "v");
    c("  for (const auto& [k, v] : {}) {{", m);
    c("    size_t e = 2 + {} + {};", ValueSize(kf, "k"), vsize);
    c("    n += {} + ::proto::runtime::LenSize(e);", ks);
    c("  }}");
  } else if (f->is_repeated()) {
    if (f->is_packed()) {
      c("  if (!{}.empty()) {{", m);
      if (WireType(f) == 0 && f->type() != FieldDescriptor::TYPE_BOOL) {
        c("    size_t d = 0;");
        c("    for (const auto& e : {}) d += {};", m, ValueSize(f, "e"));
      } else {
        c("    size_t d = {}.size() * {};", m, ValueSize(f, "e"));
      }
      c("    n += {} + ::proto::runtime::LenSize(d);", ks);
      c("  }}");
    } else if (IsMessage(f)) {
      c("  for (const auto& e : {}) n += {} + ::proto::runtime::LenSize(e ? e->SizeVT() : 0);", m,
        ks);
    } else {
      c("  for (const auto& e : {}) n += {} + {};", m, ks, ValueSize(f, "e"));
    }
  } else if (RealOneof(f)) {
    std::string v = IsMessage(f) ? "::proto::runtime::LenSize(m->" + m + " ? m->" + m +
                                       "->SizeVT() : 0)"
                                 : ValueSize(f, "m->" + m);
    if (v.find("m->") == std::string::npos) {
      c("  if (std::holds_alternative<{}>({})) n += {} + {};", OneofMemberType(f), OneofAccess(f),
        ks, v);
    } else {
      c("  if (const auto* m = std::get_if<{}>(&{})) n += {} + {};", OneofMemberType(f),
        OneofAccess(f), ks, v);
    }
  } else if (IsMessage(f)) {
    c("  if ({0}) n += {1} + ::proto::runtime::LenSize({0}->SizeVT());", m, ks);
  } else if (IsOptionalScalar(f)) {
    c("  if ({0}) n += {1} + {2};", m, ks, ValueSize(f, "(*" + m + ")"));
  } else {
    c("  if ({}) n += {} + {};", NonZero(f, m), ks, ValueSize(f, m));
  }
}

void MessageGen::WriteField(Code& c, const FieldDescriptor* f) {
  // Fields are reached through this->, so that no local of the generated code hides one;
  // a oneof member is reached through its wrapper (m->name).
  std::string m = RealOneof(f) ? MemberName(f) : "this->" + MemberName(f);
  std::string key = PutKey(Key(f, f->is_packed() || f->is_map() ? 2 : WireType(f)));
  if (f->is_map()) {
    const FieldDescriptor* kf = f->message_type()->map_key();
    const FieldDescriptor* vf = f->message_type()->map_value();
    c("  for (auto it = {0}.rbegin(); it != {0}.rend(); ++it) {{", m);
    c("    uint8_t* e = p;");
    if (IsMessage(vf)) {
      c("    {{ uint8_t* ve = p; if (it->second) p = it->second->WriteVT(p); p = "
        "::proto::runtime::PutVarint(p, static_cast<uint64_t>(ve - p)); }}");
    } else {
      c("    {}", PutValue(vf, "it->second"));
    }
    c("    {}", PutKey(Key(2, WireType(vf))));
    c("    {}", PutValue(kf, "it->first"));
    c("    {}", PutKey(Key(1, WireType(kf))));
    c("    p = ::proto::runtime::PutVarint(p, static_cast<uint64_t>(e - p));");
    c("    {}", key);
    c("  }}");
  } else if (f->is_repeated()) {
    if (f->is_packed()) {
      c("  if (!{}.empty()) {{", m);
      c("    uint8_t* e = p;");
      c("    for (auto it = {0}.rbegin(); it != {0}.rend(); ++it) {1}", m,
        PutValue(f, "(*it)"));
      c("    p = ::proto::runtime::PutVarint(p, static_cast<uint64_t>(e - p));");
      c("    {}", key);
      c("  }}");
    } else if (IsMessage(f)) {
      c("  for (auto it = {0}.rbegin(); it != {0}.rend(); ++it) {{", m);
      c("    uint8_t* e = p;");
      c("    if (*it) p = (*it)->WriteVT(p);");
      c("    p = ::proto::runtime::PutVarint(p, static_cast<uint64_t>(e - p));");
      c("    {}", key);
      c("  }}");
    } else {
      c("  for (auto it = {0}.rbegin(); it != {0}.rend(); ++it) {{ {1} {2}}}", m,
        PutValue(f, "(*it)"), key);
    }
  } else if (RealOneof(f)) {
    c("  if (const auto* m = std::get_if<{}>(&{})) {{", OneofMemberType(f), OneofAccess(f));
    if (IsMessage(f)) {
      c("    uint8_t* e = p;");
      c("    if (m->{0}) p = m->{0}->WriteVT(p);", m);
      c("    p = ::proto::runtime::PutVarint(p, static_cast<uint64_t>(e - p));");
    } else {
      c("    {}", PutValue(f, "m->" + m));
    }
    c("    {}", key);
    c("  }}");
  } else if (IsMessage(f)) {
    c("  if ({}) {{ {} {}}}", m, PutValue(f, "(*" + m + ")"), key);
  } else if (IsOptionalScalar(f)) {
    c("  if ({}) {{ {} {}}}", m, PutValue(f, "(*" + m + ")"), key);
  } else {
    c("  if ({}) {{ {} {}}}", NonZero(f, m), PutValue(f, m), key);
  }
}

void MessageGen::ReadField(Code& c, const FieldDescriptor* f) {
  // Fields are reached through this->, so that no local of the generated code hides one;
  // a oneof member is reached through its wrapper (m->name).
  std::string m = RealOneof(f) ? MemberName(f) : "this->" + MemberName(f);
  std::string camel = CppString(UpperCamel(f->name()));
  int wt = WireType(f);
  c("      case {}: {{", f->number());
  if (f->is_map()) {
    const FieldDescriptor* kf = f->message_type()->map_key();
    const FieldDescriptor* vf = f->message_type()->map_value();
    c("        if (wt != 2) return ::proto::runtime::WrongWireTypeError(wt, {});", camel);
    c("        size_t n;");
    c("        PROTO_RT_TRY(kRules, ::proto::runtime::ReadLength(p, end, begin, n));");
    c("        const uint8_t* eb = p;");
    c("        const uint8_t* ee = p + n;");
    c("        {} k{{}};", ScalarType(kf));
    c("        {} v{{}};", HeldType(vf));
    c("        while (p < ee) {{");
    c("          uint64_t ek;");
    c("          PROTO_RT_TRY(kRules, ::proto::runtime::ReadVarint(p, ee, ek));");
    c("          const int32_t en = static_cast<int32_t>(ek >> 3);");
    c("          if (en == 1) {{");
    c("            {}", ReadScalar(kf, "ee", "eb", "k = $;"));
    c("          }} else if (en == 2) {{");
    if (IsMessage(vf)) {
      c("            {}", ReadRecord("ee", "eb", "v.get_or_create()"));
    } else {
      c("            {}", ReadScalar(vf, "ee", "eb", "v = $;"));
    }
    c("          }} else {{");
    c("            PROTO_RT_TRY(kRules, ::proto::runtime::SkipField(p, ee, ek, eb));");
    c("          }}");
    c("        }}");
    c("        {}.insert_or_assign(std::move(k), std::move(v));", m);
  } else if (f->is_repeated() && f->is_packable()) {
    c("        if (wt == 2) {{");
    c("          size_t n;");
    c("          PROTO_RT_TRY(kRules, ::proto::runtime::ReadLength(p, end, begin, n));");
    c("          const uint8_t* pe = p + n;");
    if (wt == 0) {
      c("          if ({0}.empty()) {0}.reserve(::proto::runtime::CountVarints(p, pe));", m);
    } else {
      c("          if ({0}.empty()) {0}.reserve(n / {1});", m, wt == 1 ? 8 : 4);
    }
    c("          while (p < pe) {}", ReadScalar(f, "pe", "begin", m + ".push_back($);"));
    c("        }} else if (wt == {}) {{", wt);
    c("          {}", ReadScalar(f, "end", "begin", m + ".push_back($);"));
    c("        }} else {{");
    c("          return ::proto::runtime::WrongWireTypeError(wt, {});", camel);
    c("        }}");
  } else {
    c("        if (wt != {}) return ::proto::runtime::WrongWireTypeError(wt, {});", wt, camel);
    if (f->is_repeated()) {
      if (IsMessage(f)) {
        c("        {}", ReadRecord("end", "begin", m + ".emplace_back(" + ScalarType(f) + "()).get_or_create()"));
      } else {
        c("        {}", ReadScalar(f, "end", "begin", m + ".push_back($);"));
      }
    } else if (RealOneof(f)) {
      std::string w = OneofMemberType(f);
      std::string o = OneofAccess(f);
      if (IsMessage(f)) {
        c("        if (auto* m = std::get_if<{}>(&{})) {{", w, o);
        c("          {}", ReadRecord("end", "begin", "m->" + m + ".get_or_create()"));
        c("        }} else {{");
        c("          {} fresh;", ScalarType(f));
        c("          {}", ReadRecord("end", "begin", "fresh"));
        c("          {} = {}{{std::move(fresh)}};", o, w);
        c("        }}");
      } else {
        c("        {}", ReadScalar(f, "end", "begin", o + " = " + w + "{$};"));
      }
    } else if (IsMessage(f)) {
      c("        {}", ReadRecord("end", "begin", m + ".get_or_create()"));
    } else if (IsLen(f) && !IsOptionalScalar(f)) {
      // Straight into the field: its storage is reused and kept only on success.
      c("        PROTO_RT_TRY(kRules, ::proto::runtime::ReadString(p, end, begin, {}));", m);
    } else {
      c("        {}", ReadScalar(f, "end", "begin", m + " = $;"));
    }
  }
  c("        break;");
  c("      }}");
}

void MessageGen::EqualField(Code& c, const FieldDescriptor* f) {
  std::string m = MemberName(f);
  if (RealOneof(f)) return;  // compared per oneof
  if (f->is_map()) {
    const FieldDescriptor* vf = f->message_type()->map_value();
    c("  if (this->{0}.size() != other.{0}.size()) return false;", m);
    c("  for (const auto& [k, v] : this->{}) {{", m);
    c("    auto it = other.{}.find(k);", m);
    c("    if (it == other.{}.end()) return false;", m);
    if (IsMessage(vf)) {
      c("    if (!::proto::runtime::EqualOwnedOrEmpty(v, it->second)) return false;");
    } else {
      c("    if (!(v == it->second)) return false;");
    }
    c("  }}");
  } else if (f->is_repeated() && IsMessage(f)) {
    c("  if (this->{0}.size() != other.{0}.size()) return false;", m);
    c("  for (size_t i = 0; i < this->{}.size(); i++)", m);
    c("    if (!::proto::runtime::EqualOwnedOrEmpty(this->{0}[i], other.{0}[i])) return false;", m);
  } else if (IsMessage(f)) {
    c("  if (!::proto::runtime::EqualOwned(this->{0}, other.{0})) return false;", m);
  } else {
    c("  if (!(this->{0} == other.{0})) return false;", m);
  }
}

void MessageGen::JsonWriteField(Code& c, const FieldDescriptor* f) {
  // Fields are reached through this->, so that no local of the generated code hides one;
  // a oneof member is reached through its wrapper (m->name).
  std::string m = RealOneof(f) ? MemberName(f) : "this->" + MemberName(f);
  std::string key = "w.Key(" + CppString(f->json_name()) + ");";
  const bool names = EnumNames();
  // A field named by the writer's field selection is written even at its zero value.
  std::string sel = "w.Selected(" + CppString(f->json_name()) + ")";
  std::string push = "w.PushPath(" + CppString(f->name()) + ", " + CppString(f->json_name()) + ");";
  if (f->is_map()) {
    const FieldDescriptor* kf = f->message_type()->map_key();
    const FieldDescriptor* vf = f->message_type()->map_value();
    c("  if ({} || {}) {{", rules_.json_omit_empty_map() ? "!" + m + ".empty()" : m + ".present()",
      sel);
    c("    {}", key);
    c("    w.BeginObject();");
    c("    for (const auto& [k, v] : {}) {{", m);
    if (kf->type() == FieldDescriptor::TYPE_STRING) {
      c("      w.KeyString(k);");
    } else if (kf->type() == FieldDescriptor::TYPE_BOOL) {
      c("      w.KeyString(k ? \"true\" : \"false\");");
    } else {
      c("      w.KeyString(std::to_string(k));");
    }
    if (IsMessage(vf)) {
      c("      {}", push);
      c("      if (v) {{ v->MarshalProtoJSON(w); }} else {{ w.Null(); }}");
      c("      w.PopPath();");
    } else {
      c("      {}", JsonValue(vf, "v", names));
    }
    c("    }}");
    c("    w.EndObject();");
    c("  }}");
  } else if (f->is_repeated()) {
    c("  if (!{}.empty() || {}) {{", m, sel);
    c("    {}", key);
    c("    w.BeginArray();");
    if (IsMessage(f)) {
      c("    {}", push);
      c("    for (const auto& e : {}) {{ if (e) {{ e->MarshalProtoJSON(w); }} else {{ w.Null(); }} }}",
        m);
      c("    w.PopPath();");
    } else {
      c("    for (const auto& e : {}) {{ {} }}", m, JsonValue(f, "e", names));
    }
    c("    w.EndArray();");
    c("  }}");
  } else if (RealOneof(f)) {
    c("  if (const auto* m = std::get_if<{}>(&{})) {{", OneofMemberType(f), OneofAccess(f));
    c("    {}", key);
    if (IsMessage(f)) {
      c("    {}", push);
      c("    if (m->{0}) {{ m->{0}->MarshalProtoJSON(w); }} else {{ w.Null(); }}", m);
      c("    w.PopPath();");
    } else {
      c("    {}", JsonValue(f, "m->" + m, names));
    }
    c("  }}");
  } else if (IsMessage(f)) {
    c("  if ({}) {{", m);
    c("    {}", key);
    c("    {}", push);
    c("    {}->MarshalProtoJSON(w);", m);
    c("    w.PopPath();");
    c("  }} else if ({}) {{", sel);
    c("    {} w.Null();", key);
    c("  }}");
  } else if (IsOptionalScalar(f)) {
    c("  if ({}) {{ {} {} }}", m, key, JsonValue(f, "(*" + m + ")", names));
  } else {
    c("  if ({} || {}) {{ {} {} }}", NonZero(f, m), sel, key, JsonValue(f, m, names));
  }
}

void MessageGen::JsonReadField(Code& c, const FieldDescriptor* f) {
  // Fields are reached through this->, so that no local of the generated code hides one;
  // a oneof member is reached through its wrapper (m->name).
  std::string m = RealOneof(f) ? MemberName(f) : "this->" + MemberName(f);
  std::string cond = "key == " + CppString(f->json_name());
  if (f->json_name() != f->name()) cond += " || key == " + CppString(f->name());
  const bool wrap = rules_.json_enum_error_wrapped();
  const bool value_wkt = IsMessage(f) && IsWkt(f->message_type(), "Value");
  c("    if ({}) {{", cond);
  auto read_record = [&](const std::string& target) {
    c("      r.PushPath({});", CppString(f->name()));
    c("      {}.UnmarshalProtoJSON(r);", target);
    c("      r.PopPath();");
  };
  if (f->is_map()) {
    const FieldDescriptor* kf = f->message_type()->map_key();
    const FieldDescriptor* vf = f->message_type()->map_value();
    c("      {}.reset();", m);
    c("      if (r.ReadNull()) return;");
    c("      {}.set_present();", m);
    c("      r.ReadObject([&](std::string_view mk) {{");
    c("        {} k{{}};", ScalarType(kf));
    if (kf->type() == FieldDescriptor::TYPE_STRING) {
      c("        k = std::string(mk);");
    } else {
      c("        if (!::proto::runtime::ParseMapKey(mk, &k)) {{ r.MapKeyError(mk, {}); return; }}",
        CppString(kf->type_name()));
    }
    if (IsMessage(vf)) {
      c("        {} v;", HeldType(vf));
      c("        r.PushPath({});", CppString(f->name()));
      c("        if (!r.ReadNull()) v.get_or_create().UnmarshalProtoJSON(r); else v.get_or_create();");
      c("        r.PopPath();");
    } else {
      c("        {} v{{}};", ScalarType(vf));
      c("        {}", JsonReadScalar(vf, "v", wrap));
    }
    c("        if (!r.failed()) {}.insert_or_assign(std::move(k), std::move(v));", m);
    c("      }});");
  } else if (f->is_repeated()) {
    bool append = rules_.json_list_merge() == ost::RecordRules::APPEND_ALL ||
                  (rules_.json_list_merge() == ost::RecordRules::LIST_MERGE_DEFAULT &&
                   (IsMessage(f) || f->type() == FieldDescriptor::TYPE_ENUM));
    c("      if (r.ReadNull()) {{ {}.clear(); return; }}", m);
    if (!append) c("      {}.clear();", m);
    c("      r.ReadArray([&] {{");
    if (IsMessage(f)) {
      c("        if (r.ReadNull()) {{ {}.emplace_back({}); return; }}", m,
        rules_.json_null_element_empty() ? ScalarType(f) + "()" : "");
      c("        {} v;", ScalarType(f));
      c("        r.PushPath({});", CppString(f->name()));
      c("        v.UnmarshalProtoJSON(r);");
      c("        r.PopPath();");
      c("        if (!r.failed()) {}.emplace_back(std::move(v));", m);
    } else {
      c("        {} v{{}};", ScalarType(f));
      c("        {}", JsonReadScalar(f, "v", wrap));
      c("        if (!r.failed()) {}.push_back(std::move(v));", m);
    }
    c("      }});");
  } else if (RealOneof(f)) {
    std::string w = OneofMemberType(f);
    c("      auto& m = {}.emplace<{}>();", OneofAccess(f), w);
    if (IsMessage(f)) {
      if (!value_wkt) c("      if (r.ReadNull()) return;");
      read_record("m." + m + ".get_or_create()");
    } else {
      c("      {}", JsonReadScalar(f, "m." + m, wrap));
    }
  } else if (IsMessage(f)) {
    if (!value_wkt) c("      if (r.ReadNull()) {{ {}.reset(); return; }}", m);
    read_record(m + ".emplace()");
  } else if (IsOptionalScalar(f)) {
    c("      if (r.ReadNull()) {{ {}.reset(); return; }}", m);
    c("      {} v = {}.value_or({});", ScalarType(f), m,
      ZeroValue(f).empty() ? ScalarType(f) + "()" : ZeroValue(f));
    c("      {}", JsonReadScalar(f, "v", wrap));
    c("      if (!r.failed()) {} = std::move(v);", m);
  } else {
    c("      {}", JsonReadScalar(f, m, wrap));
  }
  c("      return;");
  c("    }}");
}

void MessageGen::TextField(Code& c, const FieldDescriptor* f) {
  if (TextHidden(f)) return;
  // Fields are reached through this->, so that no local of the generated code hides one;
  // a oneof member is reached through its wrapper (m->name).
  std::string m = RealOneof(f) ? MemberName(f) : "this->" + MemberName(f);
  std::string field = "t.Field(" + CppString(f->name()) + ");";
  const bool quoted = !rules_.text_enum_unquoted();
  if (f->is_map()) {
    const FieldDescriptor* kf = f->message_type()->map_key();
    const FieldDescriptor* vf = f->message_type()->map_value();
    c("  if (!{}.empty()) {{", m);
    c("    {}", field);
    c("    t.Raw(\"{{\");");
    c("    for (const auto& [k, v] : {}) {{", m);
    c("      t.Raw(\" \");");
    c("      {}", TextValue(kf, "k", quoted));
    c("      t.Raw(\": \");");
    c("      {}", TextValue(vf, IsMessage(vf) ? "v.value_or_default()" : "v", quoted));
    c("    }}");
    c("    t.Raw(\" }}\");");
    c("  }}");
  } else if (f->is_repeated()) {
    c("  if (!{}.empty()) {{", m);
    c("    {}", field);
    c("    t.Raw(\"[\");");
    c("    for (size_t i = 0; i < {}.size(); i++) {{", m);
    c("      if (i) t.Raw(\", \");");
    c("      {}", TextValue(f, IsMessage(f) ? m + "[i].value_or_default()" : m + "[i]", quoted));
    c("    }}");
    c("    t.Raw(\"]\");");
    c("  }}");
  } else if (RealOneof(f)) {
    c("  if (const auto* m = std::get_if<{}>(&{})) {{", OneofMemberType(f), OneofAccess(f));
    c("    {}", field);
    c("    {}", TextValue(f, IsMessage(f) ? "m->" + m + ".value_or_default()" : "m->" + m, quoted));
    c("  }}");
  } else if (IsMessage(f)) {
    c("  if ({}) {{ {} {} }}", m, field, TextValue(f, "(*" + m + ")", quoted));
  } else if (IsOptionalScalar(f)) {
    c("  if ({}) {{ {} {} }}", m, field, TextValue(f, "(*" + m + ")", quoted));
  } else {
    c("  if ({}) {{ {} {} }}", NonZero(f, m), field, TextValue(f, m, quoted));
  }
}

void MessageGen::Definition(Code& c) {
  const std::string& n = name_;
  // Getters that need complete types.
  for (const FieldDescriptor* f : fields_) {
    std::string get = "Get" + UpperCamel(f->name());
    if (RealOneof(f)) {
      std::string w = OneofMemberType(f);
      if (IsMessage(f)) {
        c("const {}& {}::{}() const {{", ScalarType(f), n, get);
        c("  if (const auto* m = std::get_if<{}>(&{})) return m->{}.value_or_default();", w,
          OneofAccess(f), MemberName(f));
        c("  return ::proto::runtime::DefaultInstance<{}>();", ScalarType(f));
        c("}}");
      } else if (IsLen(f)) {
        c("const std::string& {}::{}() const {{", n, get);
        c("  static const std::string kEmpty;");
        c("  if (const auto* m = std::get_if<{}>(&{})) return m->{};", w, OneofAccess(f),
          MemberName(f));
        c("  return kEmpty;");
        c("}}");
      } else {
        c("{} {}::{}() const {{", ScalarType(f), n, get);
        c("  if (const auto* m = std::get_if<{}>(&{})) return m->{};", w, OneofAccess(f),
          MemberName(f));
        c("  return {};", ZeroValue(f));
        c("}}");
      }
    } else if (IsMessage(f) && !f->is_repeated()) {
      c("const {}& {}::{}() const {{ return {}.value_or_default(); }}", ScalarType(f), n, get,
        MemberName(f));
    }
  }
  c("");

  // Size.
  c("size_t {}::SizeVT() const {{", n);
  c("  size_t n = 0;");
  for (const FieldDescriptor* f : by_number_) SizeField(c, f);
  c("  n += this->unknown_fields_.size();");
  c("  return n;");
  c("}}");
  c("");

  // Writer: back to front, so fields in descending number after the unknown fields.
  c("uint8_t* {}::WriteVT(uint8_t* p) const {{", n);
  c("  p = ::proto::runtime::PutBytes(p, this->unknown_fields_);");
  std::vector<const FieldDescriptor*> order;
  for (auto it = by_number_.rbegin(); it != by_number_.rend(); ++it) order.push_back(*it);
  if (rules_.oneof_last()) {
    std::stable_partition(order.begin(), order.end(),
                          [](const FieldDescriptor* f) { return RealOneof(f) != nullptr; });
  }
  for (const FieldDescriptor* f : order) WriteField(c, f);
  c("  return p;");
  c("}}");
  c("");

  // Reader.
  c("::base::errors::Error {}::ReadVT(const uint8_t* p, const uint8_t* end, int depth) {{", n);
  c("  constexpr ::proto::runtime::ReaderRules kRules{{{}, {}}};",
    rules_.short_negative_length() ? "true" : "false",
    rules_.illegal_tag_wire_type() ? "true" : "false");
  c("  const uint8_t* const begin = p;");
  c("  (void)depth;");
  c("  while (p < end) {{");
  c("    const uint8_t* start = p;");
  c("    uint64_t key;");
  c("    PROTO_RT_TRY(kRules, ::proto::runtime::ReadVarint(p, end, key));");
  c("    const uint32_t wt = static_cast<uint32_t>(key & 7);");
  c("    if (wt == 4) return ::proto::runtime::EndGroupError({});", CppString(n));
  c("    if (static_cast<int32_t>(key >> 3) <= 0) return ::proto::runtime::IllegalTagError({}, key, kRules);",
    CppString(n));
  c("    switch (static_cast<int32_t>(key >> 3)) {{");
  for (const FieldDescriptor* f : by_number_) ReadField(c, f);
  c("      default:");
  c("        PROTO_RT_TRY(kRules, ::proto::runtime::SkipField(p, end, key, begin));");
  if (rules_.drop_unknown_fields()) {
    c("        (void)start;  // unknown fields are not kept (drop_unknown_fields)");
  } else {
    c("        this->unknown_fields_.append(reinterpret_cast<const char*>(start), static_cast<size_t>(p - start));");
  }
  c("    }}");
  c("  }}");
  c("  return nullptr;");
  c("}}");
  c("");

  // Equality.
  c("bool {0}::EqualVT(const {0}& other) const {{", n);
  c("  if (this == &other) return true;");
  for (const FieldDescriptor* f : fields_) EqualField(c, f);
  for (int i = 0; i < d_->real_oneof_decl_count(); i++) {
    const OneofDescriptor* o = d_->oneof_decl(i);
    std::string on = MemberName(o);
    c("  if (this->{0}.index() != other.{0}.index()) return false;", on);
    for (int j = 0; j < o->field_count(); j++) {
      const FieldDescriptor* f = o->field(j);
      std::string w = OneofMemberType(f);
      c("  if (const auto* m = std::get_if<{}>(&this->{})) {{", w, on);
      c("    const auto* om = std::get_if<{}>(&other.{});", w, on);
      if (IsMessage(f)) {
        c("    if (!::proto::runtime::EqualOwnedOrEmpty(m->{0}, om->{0})) return false;",
          MemberName(f));
      } else {
        c("    if (!(m->{0} == om->{0})) return false;", MemberName(f));
      }
      c("  }}");
    }
  }
  c("  return this->unknown_fields_ == other.unknown_fields_;");
  c("}}");
  c("");
  c("{0}::{0}() = default;", n);
  c("{0}::{0}(const {0}&) = default;", n);
  c("{0}::{0}({0}&&) noexcept = default;", n);
  c("{0}& {0}::operator=(const {0}&) = default;", n);
  c("{0}& {0}::operator=({0}&&) noexcept = default;", n);
  c("{0}::~{0}() = default;", n);
  c("void {0}::Reset() {{ *this = {0}(); }}", n);
  c("");
  c("std::unique_ptr<::proto::runtime::Message> {}::CloneMessageVT() const {{", n);
  c("  return std::make_unique<{}>(*this);", n);
  c("}}");
  c("");
  c("bool {}::EqualMessageVT(const ::proto::runtime::Message& other) const {{", n);
  c("  const auto* o = dynamic_cast<const {}*>(&other);", n);
  c("  return o != nullptr && EqualVT(*o);");
  c("}}");
  c("");

  if (rules_.custom_json()) {
    c("// MarshalProtoJSON and UnmarshalProtoJSON are written by hand (custom_json).");
    c("");
  } else if (IsWktJson()) {
    WktJson(c);
  } else {
    c("void {}::MarshalProtoJSON(::proto::runtime::JsonWriter& w) const {{", n);
    c("  w.BeginObject();");
    for (const FieldDescriptor* f : FormOrder()) JsonWriteField(c, f);
    c("  w.EndObject();");
    c("}}");
    c("");
    c("void {}::UnmarshalProtoJSON(::proto::runtime::JsonReader& r) {{", n);
    c("  if (r.ReadNull()) return;");
    c("  r.ReadObject([&](std::string_view key) {{");
    c("    (void)key;");
    for (const FieldDescriptor* f : fields_) JsonReadField(c, f);
    c("    r.SkipValue();");
    c("  }});");
    c("}}");
    c("");
  }

  c("void {}::WriteText(::proto::runtime::TextWriter& t) const {{", n);
  if (IsWkt(d_, "Timestamp")) {
    c("  if (seconds != 0) {{ t.Raw(\"seconds:\"); t.Int(seconds); }}");
    c("  if (nanos != 0) {{ if (seconds != 0) t.Raw(\" \"); t.Raw(\"nanos:\"); t.Int(nanos); }}");
  } else {
    c("  t.Begin({});", CppString(n));
    for (const FieldDescriptor* f : TextOrder()) TextField(c, f);
    c("  t.End();");
  }
  c("}}");
  c("");
}

// JSON forms of the well-known types that are not objects of their fields.
void MessageGen::WktJson(Code& c) {
  const std::string& n = name_;
  if (IsWkt(d_, "Timestamp")) {
    c("void {}::MarshalProtoJSON(::proto::runtime::JsonWriter& w) const {{", n);
    c("  std::string s;");
    c("  if (::base::errors::Error err = ::proto::runtime::FormatTimestamp(seconds, nanos, &s)) {{");
    c("    w.Fail(err);");
    c("    w.Null();");
    c("    return;");
    c("  }}");
    c("  w.String(s);");
    c("}}");
    c("");
    c("void {}::UnmarshalProtoJSON(::proto::runtime::JsonReader& r) {{", n);
    c("  ::proto::runtime::ReadTimestampJSON(r, &seconds, &nanos);");
    c("}}");
  } else if (IsWkt(d_, "Struct")) {
    c("void {}::MarshalProtoJSON(::proto::runtime::JsonWriter& w) const {{", n);
    c("  w.BeginObject();");
    c("  for (const auto& [k, v] : fields) {{");
    c("    w.KeyString(k);");
    c("    if (v) {{ v->MarshalProtoJSON(w); }} else {{ w.Null(); }}");
    c("  }}");
    c("  w.EndObject();");
    c("}}");
    c("");
    c("void {}::UnmarshalProtoJSON(::proto::runtime::JsonReader& r) {{", n);
    c("  if (r.ReadNull()) return;");
    c("  fields.reset();");
    c("  fields.set_present();");
    c("  r.ReadObject([&](std::string_view key) {{");
    c("    if (fields.count(std::string(key))) {{ r.DuplicateKeyError(key); return; }}");
    c("    ::proto::runtime::Owned<Value> v;");
    c("    v.get_or_create().UnmarshalProtoJSON(r);");
    c("    if (!r.failed()) fields.insert_or_assign(std::string(key), std::move(v));");
    c("  }});");
    c("}}");
  } else if (IsWkt(d_, "ListValue")) {
    c("void {}::MarshalProtoJSON(::proto::runtime::JsonWriter& w) const {{", n);
    c("  w.BeginArray();");
    c("  for (const auto& v : values) {{ if (v) {{ v->MarshalProtoJSON(w); }} else {{ w.Null(); }} }}");
    c("  w.EndArray();");
    c("}}");
    c("");
    c("void {}::UnmarshalProtoJSON(::proto::runtime::JsonReader& r) {{", n);
    c("  if (r.ReadNull()) return;");
    c("  values.clear();");
    c("  r.ReadArray([&] {{");
    c("    Value v;");
    c("    v.UnmarshalProtoJSON(r);");
    c("    if (!r.failed()) values.emplace_back(std::move(v));");
    c("  }});");
    c("}}");
  } else {  // Value
    c("void {}::MarshalProtoJSON(::proto::runtime::JsonWriter& w) const {{", n);
    c("  if (const auto* m = std::get_if<Value_NumberValue>(&kind)) {{");
    c("    if (!std::isfinite(m->number_value)) w.Fail(::base::errors::New(\"invalid number for a JSON value\"));");
    c("    w.Double(m->number_value);");
    c("  }} else if (const auto* m = std::get_if<Value_StringValue>(&kind)) {{");
    c("    w.String(m->string_value);");
    c("  }} else if (const auto* m = std::get_if<Value_BoolValue>(&kind)) {{");
    c("    w.Bool(m->bool_value);");
    c("  }} else if (const auto* m = std::get_if<Value_StructValue>(&kind)) {{");
    c("    m->struct_value.value_or_default().MarshalProtoJSON(w);");
    c("  }} else if (const auto* m = std::get_if<Value_ListValue>(&kind)) {{");
    c("    m->list_value.value_or_default().MarshalProtoJSON(w);");
    c("  }} else {{");
    c("    w.Null();");
    c("  }}");
    c("}}");
    c("");
    c("void {}::UnmarshalProtoJSON(::proto::runtime::JsonReader& r) {{", n);
    c("  using Kind = ::proto::runtime::JsonReader::Kind;");
    c("  switch (r.Peek()) {{");
    c("    case Kind::kNull: r.ReadNull(); kind = Value_NullValue{{}}; break;");
    c("    case Kind::kBool: {{ bool b = false; r.ReadBool(&b); kind = Value_BoolValue{{b}}; break; }}");
    c("    case Kind::kNumber: {{ double d = 0; r.ReadDouble(&d); kind = Value_NumberValue{{d}}; break; }}");
    c("    case Kind::kString: {{ std::string s; r.ReadString(&s); kind = Value_StringValue{{std::move(s)}}; break; }}");
    c("    case Kind::kArray: {{ ListValue l; l.UnmarshalProtoJSON(r); kind = Value_ListValue{{std::move(l)}}; break; }}");
    c("    case Kind::kObject: {{ Struct s; s.UnmarshalProtoJSON(r); kind = Value_StructValue{{std::move(s)}}; break; }}");
    c("    default: r.SkipValue(); break;");
    c("  }}");
    c("}}");
  }
  c("");
}

// ---- enums ----

void EnumDeclaration(Code& h, const EnumDescriptor* e) {
  std::string n = ClassName(e);
  h("enum {} : int32_t {{", n);
  for (int i = 0; i < e->value_count(); i++)
    h("  {} = {},", EnumeratorName(e->value(i)), e->value(i)->number());
  h("}};");
  h("// The value-to-name and name-to-value tables of {}.", n);
  h("const ::proto::runtime::EnumDesc& {}_Desc();", n);
  h("inline std::string String({} v) {{ return {}_Desc().NameOrNumber(v); }}", n, n);
  h("inline std::string MarshalProtoText({} v) {{ return String(v); }}", n);
  h("inline std::string MarshalText({} v) {{ return String(v); }}", n);
  h("inline ::base::errors::Error UnmarshalText(std::string_view text, {}* v) {{", n);
  h("  int32_t x = 0;");
  h("  if (::base::errors::Error err = ::proto::runtime::ParseEnumText({}_Desc(), text, &x)) return err;",
    n);
  h("  *v = static_cast<{}>(x);", n);
  h("  return nullptr;");
  h("}}");
  h("void MarshalProtoJSON(::proto::runtime::JsonWriter& w, {} v);", n);
  h("std::string MarshalJSON({} v);", n);
  h("void UnmarshalProtoJSON(::proto::runtime::JsonReader& r, {}* v);", n);
  h("::base::errors::Error UnmarshalJSON(std::string_view json, {}* v);", n);
  h("");
}

void EnumDefinition(Code& c, const EnumDescriptor* e) {
  std::string n = ClassName(e);
  std::vector<std::pair<int, std::string>> by_number, by_name;
  std::set<int> seen;
  for (int i = 0; i < e->value_count(); i++) {
    const EnumValueDescriptor* v = e->value(i);
    by_name.emplace_back(v->number(), v->name());
    if (seen.insert(v->number()).second) by_number.emplace_back(v->number(), v->name());
  }
  std::sort(by_number.begin(), by_number.end());
  std::sort(by_name.begin(), by_name.end(),
            [](const auto& a, const auto& b) { return a.second < b.second; });
  auto table = [&](const char* suffix, const auto& rows) {
    c("constexpr ::proto::runtime::EnumValue k{}{}[] = {{", n, suffix);
    for (const auto& [num, name] : rows) c("    {{{}, {}}},", num, CppString(name));
    c("}};");
  };
  c("namespace {{");
  table("ByNumber", by_number);
  table("ByName", by_name);
  c("}}  // namespace");
  c("");
  c("const ::proto::runtime::EnumDesc& {}_Desc() {{", n);
  c("  static constexpr ::proto::runtime::EnumDesc kDesc{{{}, k{}ByNumber, k{}ByName}};",
    CppString(e->name()), n, n);
  c("  return kDesc;");
  c("}}");
  c("");
  bool names = RulesOf(e).json_enum_names();
  c("void MarshalProtoJSON(::proto::runtime::JsonWriter& w, {} v) {{", n);
  c("  w.Enum(v, {}_Desc(), w.EnumNames({}));", n, names ? "true" : "false");
  c("}}");
  c("std::string MarshalJSON({} v) {{", n);
  c("  ::proto::runtime::JsonWriter w;");
  c("  MarshalProtoJSON(w, v);");
  c("  return std::move(w.out());");
  c("}}");
  c("void UnmarshalProtoJSON(::proto::runtime::JsonReader& r, {}* v) {{", n);
  c("  r.ReadEnumValue(v, {}_Desc(){});", n, RulesOf(e).json_enum_error_wrapped() ? ", true" : "");
  c("}}");
  c("::base::errors::Error UnmarshalJSON(std::string_view json, {}* v) {{", n);
  c("  ::proto::runtime::JsonReader r(json);");
  c("  UnmarshalProtoJSON(r, v);");
  c("  return r.error();");
  c("}}");
  c("");
}

// ---- file ----

void CollectMessages(const Descriptor* d, std::vector<const Descriptor*>& out) {
  if (d->options().map_entry()) return;
  out.push_back(d);
  for (int i = 0; i < d->nested_type_count(); i++) CollectMessages(d->nested_type(i), out);
}

void CollectEnums(const Descriptor* d, std::vector<const EnumDescriptor*>& out) {
  for (int i = 0; i < d->enum_type_count(); i++) out.push_back(d->enum_type(i));
  for (int i = 0; i < d->nested_type_count(); i++) CollectEnums(d->nested_type(i), out);
}

bool SkippedImport(const FileDescriptor* f) {
  return f->name() == "proto/options.proto" || f->name() == "google/protobuf/descriptor.proto";
}

void OpenNamespace(Code& c, const std::string& ns) {
  if (!ns.empty()) c("namespace {} {{", ns);
  c("");
}
void CloseNamespace(Code& c, const std::string& ns) {
  if (!ns.empty()) c("}}  // namespace {}", ns);
  c("");
}

// Writes text through a Printer, with the services hook between sections.
class Output {
 public:
  explicit Output(google::protobuf::io::ZeroCopyOutputStream* stream)
      : stream_(stream), printer_(stream_.get(), '$') {}
  void Write(const std::string& s) { printer_.PrintRaw(s); }
  Printer* printer() { return &printer_; }

 private:
  std::unique_ptr<google::protobuf::io::ZeroCopyOutputStream> stream_;
  Printer printer_;
};

}  // namespace

bool Generator::Generate(const FileDescriptor* file, const std::string& /*parameter*/,
                         google::protobuf::compiler::GeneratorContext* context,
                         std::string* error) const {
  std::vector<const Descriptor*> messages;
  std::vector<const EnumDescriptor*> enums;
  for (int i = 0; i < file->enum_type_count(); i++) enums.push_back(file->enum_type(i));
  for (int i = 0; i < file->message_type_count(); i++) {
    CollectMessages(file->message_type(i), messages);
    CollectEnums(file->message_type(i), enums);
  }
  for (const Descriptor* d : messages) {
    for (int i = 0; i < d->field_count(); i++) {
      if (d->field(i)->type() == FieldDescriptor::TYPE_GROUP) {
        *error = d->full_name() + ": groups are not supported";
        return false;
      }
    }
  }
  const std::string base = OutputBase(file);
  const std::string ns = Namespace(file);

  // Header.
  Code h;
  h("// Generated by protoc-gen-ost from {}. Do not edit.", file->name());
  h("#pragma once");
  h("");
  h("#include <cstdint>");
  h("#include <memory>");
  h("#include <optional>");
  h("#include <string>");
  h("#include <string_view>");
  h("#include <variant>");
  h("#include <vector>");
  h("");
  h("#include \"proto/runtime/record.h\"");
  for (int i = 0; i < file->dependency_count(); i++) {
    if (SkippedImport(file->dependency(i))) continue;
    h("#include \"{}.pb.h\"", OutputBase(file->dependency(i)));
  }
  Code h2;
  OpenNamespace(h2, ns);
  for (const Descriptor* d : messages) h2("class {};", ClassName(d));
  h2("");
  for (const EnumDescriptor* e : enums) EnumDeclaration(h2, e);
  for (const Descriptor* d : messages) MessageGen(d).Declaration(h2);
  Code h3;
  CloseNamespace(h3, ns);
  if (!enums.empty()) {
    h3("namespace proto::runtime {{");
    for (const EnumDescriptor* e : enums) {
      h3("template <>");
      h3("struct EnumTraits<{}> {{", QualifiedName(e));
      h3("  static const EnumDesc& Desc() {{ return {}_Desc(); }}", QualifiedName(e));
      h3("}};");
    }
    h3("}}  // namespace proto::runtime");
  }

  {
    Output out(context->Open(base + ".pb.h"));
    out.Write(h.str());
    GenerateServices(file, ServiceSection::kHeaderIncludes, out.printer());
    out.Write("\n" + h2.str());
    GenerateServices(file, ServiceSection::kHeader, out.printer());
    out.Write(h3.str());
  }

  // Source.
  Code c;
  c("// Generated by protoc-gen-ost from {}. Do not edit.", file->name());
  c("#include \"{}.pb.h\"", base);
  c("");
  c("#include <bit>");
  c("#include <cmath>");
  c("");
  c("#include \"proto/runtime/json.h\"");
  c("#include \"proto/runtime/text.h\"");
  c("");
  OpenNamespace(c, ns);
  for (const EnumDescriptor* e : enums) EnumDefinition(c, e);
  for (const Descriptor* d : messages) MessageGen(d).Definition(c);
  Code c2;
  CloseNamespace(c2, ns);
  {
    Output out(context->Open(base + ".pb.cc"));
    out.Write(c.str());
    GenerateServices(file, ServiceSection::kSource, out.printer());
    out.Write(c2.str());
  }
  return true;
}

}  // namespace proto::gen
