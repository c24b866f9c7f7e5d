#include "kiln/entrypoint/worldconfig.h"

#include <memory>

#include "db/block/transform/s2/s2.h"
#include "db/block/transform/transform.h"

namespace kiln::entrypoint {

std::string EntrypointWorldID(std::string_view project_id) {
  return "entrypoint/" + std::string(project_id);
}

base::errors::Result<db::world::block::engine::Config> NewWorldConfig(std::string_view project_id,
                                                                      std::string_view volume_id) {
  bus::config::ConfigPtr s2 = std::make_shared<db::block::transform::s2::S2Config>();
  auto xfrm = db::block::transform::NewConfig(std::span(&s2, 1));
  if (!xfrm) return base::errors::Fail(xfrm.error());
  const std::string id = EntrypointWorldID(project_id);
  db::world::block::engine::Config conf;
  conf.engine_id = id;
  conf.bucket_id = id;
  conf.object_store_id = id;
  conf.volume_id = std::string(volume_id);
  auto& head = conf.init_head_ref.emplace();
  head.bucket_id = id;
  head.transform_conf = std::move(*xfrm);
  conf.disable_changelog = true;
  return conf;
}

}  // namespace kiln::entrypoint
