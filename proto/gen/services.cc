#include "proto/gen/services.h"

namespace proto::gen {

void GenerateServices(const google::protobuf::FileDescriptor* /*file*/, ServiceSection /*section*/,
                      google::protobuf::io::Printer* /*printer*/) {}

}  // namespace proto::gen
