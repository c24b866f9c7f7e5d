// The hook for RPC service bindings. The record generator calls GenerateServices three times
// per .proto file, once for each section of the output, so that service code can add includes,
// declarations and definitions beside the records:
//
//   kHeaderIncludes  after the record runtime's include, before the file's namespace opens
//   kHeader          inside the file's namespace in the .pb.h, after every record class
//   kSource          inside the file's namespace in the .pb.cc, after the records' methods
//
// Names of generated records are available through proto/gen/names.h (QualifiedName etc.).
#pragma once

#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/printer.h>

namespace proto::gen {

enum class ServiceSection { kHeaderIncludes, kHeader, kSource };

// Emits the bindings of file->service(i) for the given section. Emits nothing yet.
void GenerateServices(const google::protobuf::FileDescriptor* file, ServiceSection section,
                      google::protobuf::io::Printer* printer);

}  // namespace proto::gen
