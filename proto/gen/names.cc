#include "proto/gen/names.h"

#include <set>

namespace proto::gen {

namespace {

const std::set<std::string>& Reserved() {
  static const std::set<std::string> kWords = {
      // C++ keywords and alternative tokens
      "alignas", "alignof", "and", "and_eq", "asm", "auto", "bitand", "bitor", "bool", "break",
      "case", "catch", "char", "char8_t", "char16_t", "char32_t", "class", "compl", "concept",
      "const", "consteval", "constexpr", "constinit", "const_cast", "continue", "co_await",
      "co_return", "co_yield", "decltype", "default", "delete", "do", "double", "dynamic_cast",
      "else", "enum", "explicit", "export", "extern", "false", "float", "for", "friend", "goto",
      "if", "inline", "int", "long", "mutable", "namespace", "new", "noexcept", "not", "not_eq",
      "nullptr", "operator", "or", "or_eq", "private", "protected", "public", "register",
      "reinterpret_cast", "requires", "return", "short", "signed", "sizeof", "static",
      "static_assert", "static_cast", "struct", "switch", "template", "this", "thread_local",
      "throw", "true", "try", "typedef", "typeid", "typename", "union", "unsigned", "using",
      "virtual", "void", "volatile", "wchar_t", "while", "xor", "xor_eq",
      // common macros
      "NULL", "EOF", "TRUE", "FALSE", "DOMAIN", "linux", "unix", "errno", "stdin", "stdout",
      "stderr", "assert", "major", "minor",
      // members every record has
      "unknown_fields_", "Reset", "String", "SizeVT", "WriteVT", "ReadVT", "CloneVT", "EqualVT",
      "MarshalVT", "UnmarshalVT", "MarshalJSON", "UnmarshalJSON", "MarshalProtoJSON",
      "UnmarshalProtoJSON", "MarshalProtoText", "WriteText", "TypeName", "MarshalToVT",
      "MarshalToSizedBufferVT", "CloneMessageVT", "EqualMessageVT"};
  return kWords;
}

std::string Escape(const std::string& name) {
  return Reserved().count(name) ? name + "_" : name;
}

std::string FlatName(const std::string& full, const std::string& package) {
  std::string rel = package.empty() ? full : full.substr(package.size() + 1);
  for (char& c : rel)
    if (c == '.') c = '_';
  return rel;
}

}  // namespace

std::string Namespace(const FileDescriptor* file) {
  if (file->package() == "google.protobuf") return "proto::wkt";
  // Each part of the package is one namespace; a part that is a C++ keyword ("export") gets
  // the escape suffix, as member names do.
  const std::string& ns = file->package();
  std::string out;
  size_t at = 0;
  while (at <= ns.size()) {
    size_t dot = ns.find('.', at);
    if (dot == std::string::npos) dot = ns.size();
    if (!out.empty()) out += "::";
    out += Escape(ns.substr(at, dot - at));
    at = dot + 1;
  }
  return out;
}

std::string OutputBase(const FileDescriptor* file) {
  std::string name = file->name();
  if (name.size() > 6 && name.substr(name.size() - 6) == ".proto") name.resize(name.size() - 6);
  const std::string wkt = "google/protobuf/";
  if (name.rfind(wkt, 0) == 0) return "proto/wkt/" + name.substr(wkt.size());
  return name;
}

std::string ClassName(const Descriptor* d) {
  return Escape(FlatName(d->full_name(), d->file()->package()));
}

std::string ClassName(const EnumDescriptor* d) {
  return Escape(FlatName(d->full_name(), d->file()->package()));
}

std::string QualifiedName(const Descriptor* d) {
  std::string ns = Namespace(d->file());
  return (ns.empty() ? "::" : "::" + ns + "::") + ClassName(d);
}

std::string QualifiedName(const EnumDescriptor* d) {
  std::string ns = Namespace(d->file());
  return (ns.empty() ? "::" : "::" + ns + "::") + ClassName(d);
}

std::string EnumeratorName(const EnumValueDescriptor* v) {
  const Descriptor* parent = v->type()->containing_type();
  if (parent == nullptr) return Escape(v->name());
  return ClassName(parent) + "_" + v->name();
}

std::string UpperCamel(const std::string& s) {
  auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  std::string b;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    if (c == '_' && i == 0) {
      b += 'X';
    } else if (c == '_' && i + 1 < s.size() && lower(s[i + 1])) {
      // dropped; the next letter starts a word
    } else if (digit(c)) {
      b += c;
    } else {
      if (lower(c)) c = static_cast<char>(c - 'a' + 'A');
      b += c;
      while (i + 1 < s.size() && lower(s[i + 1])) b += s[++i];
    }
  }
  return b;
}

std::string MemberName(const FieldDescriptor* f) { return Escape(f->name()); }
std::string MemberName(const OneofDescriptor* o) { return Escape(o->name()); }

std::string OneofMemberType(const FieldDescriptor* f) {
  const Descriptor* m = f->containing_type();
  std::string name = ClassName(m) + "_" + UpperCamel(f->name());
  // A nested type of the same flat name keeps it; the wrapper takes a trailing '_'.
  for (int i = 0; i < m->nested_type_count(); i++)
    if (ClassName(m->nested_type(i)) == name) return name + "_";
  for (int i = 0; i < m->enum_type_count(); i++)
    if (ClassName(m->enum_type(i)) == name) return name + "_";
  return name;
}

std::string CppString(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7F) {
      static const char kHex[] = "0123456789abcdef";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 15];
      out += "\"\"";  // end the hex escape
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

}  // namespace proto::gen
