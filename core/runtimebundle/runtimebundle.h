// The mod runtime's bundle of host programs and libraries (prepared, not used in this build).
#pragma once

#include <map>
#include <re2/re2.h>
#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace core::runtimebundle {

const base::errors::Error& ErrReleaseLate();  // "the Ostravine release did not arrive in time"
const std::map<std::string, std::string>& Table();  // empty
const RE2& CommitPattern();    // 40 lower-case hexadecimal digits
const RE2& DigestPattern();    // 64 lower-case hexadecimal digits
const RE2& LibraryPattern();   // the runtime's DLL names
const RE2& WasmPattern();      // "<letters>.wasm"

inline constexpr std::string_view kHostProgram = "pinward-host.exe";
inline constexpr std::string_view kNativeLibrary = "ostravine-native.dll";
inline constexpr std::string_view kGameSignatures = "game_signatures.txtpb";

}  // namespace core::runtimebundle
