#include "db/block/transform/all/all.h"

#include "db/block/transform/blockenc/blockenc.h"
#include "db/block/transform/chksum/chksum.h"
#include "db/block/transform/gzip/gzip.h"
#include "db/block/transform/lz4/lz4.h"
#include "db/block/transform/s2/s2.h"

namespace db::block::transform::all {

std::vector<StepFactoryPtr> BuildStepFactories() {
  return {gzip::NewFactory(), lz4::NewFactory(), s2::NewFactory(), chksum::NewFactory(),
          blockenc::NewFactory()};
}

StepFactorySetPtr BuildFactorySet() {
  auto factories = BuildStepFactories();
  return NewStepFactorySet(factories);
}

}  // namespace db::block::transform::all
