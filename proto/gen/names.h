// Naming rules of the generated code: C++ namespaces, class and enum names, member names, the
// UpperCamelCase names of error texts and getters, and output paths.
#pragma once

#include <string>

#include <google/protobuf/descriptor.h>

namespace proto::gen {

using google::protobuf::Descriptor;
using google::protobuf::EnumDescriptor;
using google::protobuf::EnumValueDescriptor;
using google::protobuf::FieldDescriptor;
using google::protobuf::FileDescriptor;
using google::protobuf::OneofDescriptor;

// The C++ namespace of a file's package ("util.backoff" -> "util::backoff"); the well-known
// types of package google.protobuf live in proto::wkt.
std::string Namespace(const FileDescriptor* file);
// The generated files' path without extension ("util/backoff/backoff",
// "proto/wkt/timestamp" for google/protobuf/timestamp.proto).
std::string OutputBase(const FileDescriptor* file);

// The flat C++ name of a message or enum: nested names joined with '_' ("Outer_Inner"). It is
// also the record's name in error texts and in the text form.
std::string ClassName(const Descriptor* d);
std::string ClassName(const EnumDescriptor* d);
// Fully qualified, with a leading "::".
std::string QualifiedName(const Descriptor* d);
std::string QualifiedName(const EnumDescriptor* d);

// The C++ name of an enumerator: the value name for a top-level enum, "Outer_VALUE" for one
// nested in Outer.
std::string EnumeratorName(const EnumValueDescriptor* v);

// Each word of a name capitalised, underscores dropped, a letter after a digit upper-cased
// ("retry_after_seconds" -> "RetryAfterSeconds", "direct_p2p_disabled" -> "DirectP2PDisabled").
std::string UpperCamel(const std::string& name);

// The C++ member that holds a field (its proto name, with '_' appended when it would clash
// with a C++ keyword or a generated member).
std::string MemberName(const FieldDescriptor* f);
std::string MemberName(const OneofDescriptor* o);
// The wrapper type of a oneof member ("Packet_CallStart").
std::string OneofMemberType(const FieldDescriptor* f);

// A C++ string literal holding s.
std::string CppString(const std::string& s);

}  // namespace proto::gen
