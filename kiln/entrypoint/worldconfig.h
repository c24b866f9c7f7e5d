// The entry-point world: the writable world of the distribution, kept in the state volume under
// the id "entrypoint/" + project id, its blocks compressed with S2.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "db/world/block/engine/controller.pb.h"

namespace kiln::entrypoint {

// "entrypoint/" followed by the project id: the engine, bucket and object store id of the world.
std::string EntrypointWorldID(std::string_view project_id);

// The world block engine configuration of the entry-point world over the volume: engine, bucket
// and object store id EntrypointWorldID, an initial head without a root block whose blocks are
// S2-compressed, and no change log.
base::errors::Result<db::world::block::engine::Config> NewWorldConfig(std::string_view project_id,
                                                                      std::string_view volume_id);

}  // namespace kiln::entrypoint
