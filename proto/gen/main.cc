#include <google/protobuf/compiler/plugin.h>

#include "proto/gen/generator.h"

int main(int argc, char* argv[]) {
  proto::gen::Generator generator;
  return google::protobuf::compiler::PluginMain(argc, argv, &generator);
}
