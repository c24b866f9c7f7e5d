// A read-only directory tree (a plugin's dist or assets) as a guest mount: files are read through
// the tree; anything that would change it answers "read-only file system".
#pragma once

#include <memory>

#include "db/unixfs/treefs/treefs.h"
#include "quickjs/wasm/fs.h"

namespace kiln::plugin::host::brisel_quickjs {

std::shared_ptr<quickjs::wasm::FileSystem> NewTreeFSMount(
    std::shared_ptr<db::unixfs::treefs::TreeFS> tree);

}  // namespace kiln::plugin::host::brisel_quickjs
