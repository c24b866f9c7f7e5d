// protoc-gen-ost: the record code generator.
//
// For each .proto file it writes <name>.pb.h and <name>.pb.cc (path from the repository root)
// holding, in the C++ namespace of the package:
//
//   - one final class per message (nested messages flattened to Outer_Inner, with
//     `using Inner = Outer_Inner;` inside Outer), deriving from proto::runtime::Message;
//   - one unscoped `enum E : int32_t` per enumeration (any 32-bit value can be held), its tables
//     (E_Desc()) and the free functions String, MarshalText, UnmarshalText, MarshalJSON,
//     UnmarshalJSON, MarshalProtoJSON, UnmarshalProtoJSON and MarshalProtoText;
//   - whatever GenerateServices (services.h) emits for the file's services.
//
// The record representation (see proto/README.md for the rationale):
//   scalar            T field = 0;                         zero means unset
//   proto3 optional   std::optional<T> field;
//   string, bytes     std::string field;
//   enum              E field = E(0);
//   nested record     proto::runtime::Owned<R> field;      null = absent, copies deep
//   repeated          std::vector<T> / std::vector<Owned<R>>  (an element may be absent)
//   map               proto::runtime::Map<K, V>            (V = Owned<R> for records)
//   oneof             std::variant<std::monostate, M_A, M_B, ...> name;  one wrapper struct per
//                     member (M_A { T a; }), so members of equal types stay distinct
//   unknown fields    std::string unknown_fields_;         raw bytes, written back last
//
// Options (proto/options.proto) select the rules of a record family per file or per message.
#pragma once

#include <string>

#include <google/protobuf/compiler/code_generator.h>

namespace proto::gen {

class Generator : public google::protobuf::compiler::CodeGenerator {
 public:
  bool Generate(const google::protobuf::FileDescriptor* file, const std::string& parameter,
                google::protobuf::compiler::GeneratorContext* context,
                std::string* error) const override;
  uint64_t GetSupportedFeatures() const override { return FEATURE_PROTO3_OPTIONAL; }
};

}  // namespace proto::gen
