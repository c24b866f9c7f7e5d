#include "core/powershell/powershell.h"

namespace core::powershell {

std::string Path() { return "powershell.exe"; }

}  // namespace core::powershell
