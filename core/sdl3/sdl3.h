// SDL3 for game-controller input: the library the program carries is written once into the
// user's cache folder, named by its digest, and loaded from there.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"

namespace core::sdl3 {

// The run-once preparation with the library embedded in this build (none: nothing is loaded).
const base::errors::Error& Prepare();
// Writes library to <cache>/ostravine/sdl3/<first 16 digest digits>/SDL3.dll unless it is there,
// then loads it through the mod runtime's SDL cache. Returns the target's path in *target.
base::errors::Error PrepareFrom(std::string_view library, std::string* target);

}  // namespace core::sdl3
