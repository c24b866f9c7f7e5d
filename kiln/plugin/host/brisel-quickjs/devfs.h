// The device directory that a script guest sees at /dev: "out", the guest's sending side of its
// link (every byte written there goes to the host's writer), and "urandom", cryptographic random
// bytes for the guest's web crypto. Operations answer WASI error numbers; what is not named
// answers "functionality not supported".
#pragma once

#include <memory>

#include "base/conn/conn.h"
#include "quickjs/wasm/fs.h"

namespace kiln::plugin::host::brisel_quickjs {

// A writer of out blocks the guest until the host has taken the bytes; once the host's side is
// closed, writes fail with "input/output error".
std::shared_ptr<quickjs::wasm::FileSystem> NewDevFS(std::shared_ptr<base::conn::Writer> out);

}  // namespace kiln::plugin::host::brisel_quickjs
