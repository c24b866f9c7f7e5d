// The runtime interface over wabt's interpreter: compiles any module when the program runs and
// gives it the WASI preview 1 system calls of wasi.h (its only imports).
#pragma once

#include <memory>

#include "quickjs/wasm/runtime.h"

namespace quickjs::wasm {

std::unique_ptr<Runtime> NewInterpRuntime();

}  // namespace quickjs::wasm
