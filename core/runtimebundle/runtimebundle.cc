#include "core/runtimebundle/runtimebundle.h"

namespace core::runtimebundle {

const base::errors::Error& ErrReleaseLate() {
  static const base::errors::Error e = base::errors::New("the Ostravine release did not arrive in time");
  return e;
}

const std::map<std::string, std::string>& Table() {
  static const std::map<std::string, std::string> t;
  return t;
}

const RE2& CommitPattern() {
  static const RE2 re("^[0-9a-f]{40}$");
  return re;
}
const RE2& DigestPattern() {
  static const RE2 re("^[0-9a-f]{64}$");
  return re;
}
const RE2& LibraryPattern() {
  static const RE2 re(R"(^(lib)?(pinward_sdk|ostravine_types|protobuf|abseil_dll|wasmtime)\.dll$)");
  return re;
}
const RE2& WasmPattern() {
  static const RE2 re(R"(^[a-z]+\.wasm$)");
  return re;
}

}  // namespace core::runtimebundle
