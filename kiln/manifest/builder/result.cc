#include "kiln/manifest/builder/result.h"

#include "db/block/blockref.h"
#include "db/block/transform/configblock.h"
#include "db/bucket/objectref.h"
#include "kiln/manifest/manifest.h"
#include "proto/runtime/format.h"

namespace kiln::manifest::builder {

namespace errors = base::errors;
using db::block::BlockRef;

const std::vector<db::world::Type>& BuilderResultTypes() {
  static const auto* types = new std::vector<db::world::Type>{
      db::world::MakeType<BuilderResult>(std::string(kBuilderResultTypeID)),
  };
  return *types;
}

namespace {

Error ValidateSource(const db::bucket::ObjectRef* src) {
  if (db::bucket::GetEmpty(src)) return nullptr;
  if (Error err = db::bucket::Validate(src)) return errors::Wrap(err, "source_ref");
  if (!src->bucket_id.empty() || db::block::GetEmpty(src->root_ref.get())) {
    return errors::New("source_ref must retain a local source DAG");
  }
  return nullptr;
}

std::string KeyPrefix(std::string_view key) {
  return "sub_manifest_results[" + proto::runtime::Quote(key) + "]";
}

}  // namespace

Error Validate(const BuilderResult* r) {
  const BuilderResult& res = proto::runtime::OrDefault(r);
  if (Error err = manifest::Validate(res.manifest.get())) return errors::Wrap(err, "manifest");
  if (Error err = manifest::Validate(res.manifest_ref.get())) {
    return errors::Wrap(err, "manifest_ref");
  }
  const ManifestMeta* a = res.manifest ? res.manifest->meta.get() : nullptr;
  const ManifestMeta* b = res.manifest_ref ? res.manifest_ref->meta.get() : nullptr;
  if (!(proto::runtime::OrDefault(a) == proto::runtime::OrDefault(b))) {
    return errors::New("manifest meta must match manifest ref meta");
  }
  if (Error err = ValidateSource(res.source_ref.get())) return err;
  if (res.input_manifest) {
    if (Error err = Validate(res.input_manifest.get())) {
      return errors::Wrap(err, "input_manifest");
    }
  }
  for (const auto& [key, sub] : res.sub_manifest_results) {
    if (Error err = manifest::ValidateManifestID(key, false)) {
      return errors::Wrap(err, KeyPrefix(key));
    }
    if (!sub) return errors::New(KeyPrefix(key) + ": result cannot be nil");
    if (Error err = Validate(sub.get())) return errors::Wrap(err, KeyPrefix(key));
  }
  return nullptr;
}

Error BuilderResultBlock::ApplyBlockRef(uint32_t id, const BlockRef* ref) {
  if (id != 5 && id != 6) return nullptr;
  if (!rec.source_ref) rec.source_ref = proto::runtime::Owned<db::bucket::ObjectRef>(db::bucket::ObjectRef{});
  auto owned = ref ? proto::runtime::Owned<BlockRef>(db::block::CloneRef(*ref)) : nullptr;
  if (id == 5) {
    rec.source_ref->root_ref = std::move(owned);
  } else {
    rec.source_ref->transform_conf_ref = std::move(owned);
  }
  return nullptr;
}

db::block::Ctor BuilderResultBlock::GetBlockRefCtor(uint32_t id) {
  if (id == 6) return db::block::transform::NewTransformConfigBlock();
  return nullptr;
}

Result<std::map<uint32_t, const BlockRef*>> BuilderResultBlock::GetBlockRefs() const {
  const db::bucket::ObjectRef* src = rec.source_ref.get();
  return std::map<uint32_t, const BlockRef*>{
      {5, src ? src->root_ref.get() : nullptr},
      {6, src ? src->transform_conf_ref.get() : nullptr}};
}

db::block::BlockPtr NewBuilderResultBlock() { return std::make_shared<BuilderResultBlock>(); }

}  // namespace kiln::manifest::builder
