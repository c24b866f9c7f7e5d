// The engine module (qjs-wasi.wasm) as this build made it: its bytes, and a runtime that runs it
// compiled ahead of time to native code (wasm2c). The ahead-of-time runtime compiles no other
// module: Compile accepts exactly the engine module's bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

#include "quickjs/wasm/runtime.h"

namespace quickjs::engine {

std::span<const uint8_t> ModuleBytes();

std::unique_ptr<wasm::Runtime> NewAotRuntime();

}  // namespace quickjs::engine
