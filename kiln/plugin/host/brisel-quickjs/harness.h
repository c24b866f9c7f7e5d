// The boot harness: the module text that every script guest evaluates before its plugin starts
// (harness/plugin-quickjs.esm.js, built into the program).
#pragma once

#include <string_view>

namespace kiln::plugin::host::brisel_quickjs {

// The file name under which the guest evaluates it.
inline constexpr std::string_view kBootHarnessFilename = "/boot/plugin-quickjs.esm.js";
extern const std::string_view kBootHarness;

}  // namespace kiln::plugin::host::brisel_quickjs
