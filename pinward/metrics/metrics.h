// The rules for the metrics a mod declares.
#pragma once

#include "base/errors/errors.h"
#include "pinward/src/wasm/metrics/metrics.pb.h"
#include "pinward/src/wasm/wasm.pb.h"

namespace pinward::metrics {

// No error when every metric of the manifest (which may be null) is acceptable, else the first
// fault as a sentence for the mod's author.
base::errors::Error Validate(const src::wasm::ModManifest* manifest);

// The checks of one metric (null reads as an empty metric).
base::errors::Error validate(const src::wasm::metrics::Metric* metric);

}  // namespace pinward::metrics
