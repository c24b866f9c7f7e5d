// Where Windows PowerShell is. Linux has no system folder of Windows programs, so the plain
// program name is the answer there.
#pragma once

#include <string>

namespace core::powershell {

std::string Path();

}  // namespace core::powershell
