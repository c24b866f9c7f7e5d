// Every step kind of the transform pipeline in one factory set.
#pragma once

#include <vector>

#include "db/block/transform/transform.h"

namespace db::block::transform::all {

// gzip, lz4, s2, chksum, blockenc, in that order.
std::vector<StepFactoryPtr> BuildStepFactories();
// A new set over BuildStepFactories; every call gives an independent set.
StepFactorySetPtr BuildFactorySet();

}  // namespace db::block::transform::all
