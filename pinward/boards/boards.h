// The rules for the score boards a mod declares.
#pragma once

#include "base/errors/errors.h"
#include "pinward/src/wasm/scores/scores.pb.h"
#include "pinward/src/wasm/wasm.pb.h"

namespace pinward::boards {

// No error when every board of the manifest (which may be null) is acceptable, else the first
// fault as a sentence for the mod's author.
base::errors::Error Validate(const src::wasm::ModManifest* manifest);

// The checks of one board (null reads as an empty board).
base::errors::Error validate(const src::wasm::scores::Board* board);

}  // namespace pinward::boards
