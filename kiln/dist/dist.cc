#include "kiln/dist/dist.h"

#include "db/bucket/bucket.h"
#include "db/bucket/lookup/concurrent/concurrent.h"
#include "db/bucket/objectref.h"
#include "kiln/platform/platform.h"
#include "net/hash/hash.h"
#include "net/util/labels/labels.h"
#include "proto/runtime/format.h"
#include "util/base58/base58.h"
#include "util/s2/s2.h"

namespace kiln::dist {

using base::errors::Fail;

Result<DistMeta> UnmarshalDistMetaB58(std::string_view text) {
  if (text.size() > kMaxDistMetaTextLen) {
    return Fail(base::errors::Errorf("distribution record text is {} bytes, more than {}",
                                     text.size(), kMaxDistMetaTextLen));
  }
  auto compressed = ::util::base58::Decode(text);
  if (!compressed) return Fail(compressed.error());
  auto binary = ::util::s2::Decode(*compressed, kMaxDistMetaLen);
  if (!binary) return Fail(binary.error());
  DistMeta meta;
  if (Error err = meta.UnmarshalVT(*binary)) return Fail(err);
  return meta;
}

Result<std::string> MarshalDistMetaB58(const DistMeta& meta) {
  auto compressed = ::util::s2::Encode(meta.MarshalVT());
  if (!compressed) return Fail(compressed.error());
  return ::util::base58::Encode(*compressed);
}

Error Validate(const DistMeta& meta) {
  if (Error err = net::util::labels::ValidateDNSLabel(meta.project_id)) {
    return base::errors::Wrap(err, "project_id");
  }
  if (auto p = platform::ParsePlatform(meta.platform_id); !p) {
    return base::errors::Wrap(p.error(), "platform_id");
  }
  if (Error err = db::bucket::Validate(meta.dist_world_ref.get())) {
    return base::errors::Wrap(err, "dist_world_ref");
  }
  if (meta.dist_object_key.empty()) {
    return base::errors::Wrap(base::errors::New("object key cannot be empty"), "dist_object_key");
  }
  const std::string& role = meta.entrypoint_role;
  if (!role.empty() && role != "desktop" && role != "browser" && role != "cli") {
    return base::errors::New("entrypoint_role: invalid role " + proto::runtime::Quote(role));
  }
  return nullptr;
}

Result<db::bucket::Config> NewDistBucketConfig(std::string_view project_id) {
  db::bucket::lookup::concurrent::Config lookup_conf;
  lookup_conf.not_found_behavior = db::bucket::lookup::concurrent::NotFoundBehavior_NONE;
  lookup_conf.put_block_behavior = db::bucket::lookup::concurrent::PutBlockBehavior_ALL;
  lookup_conf.writeback_behavior = db::bucket::lookup::concurrent::WritebackBehavior_NONE;
  lookup_conf.fallback_block_store_id = "entrypoint";

  db::bucket::LookupConfig lookup;
  auto& controller = lookup.controller.emplace();
  controller.id = std::string(db::bucket::lookup::concurrent::kConfigID);
  controller.rev = 2;
  controller.config = lookup_conf.MarshalVT();

  auto conf = db::bucket::NewConfig("dist/" + std::string(project_id), 2, &lookup);
  if (!conf) return Fail(conf.error());
  conf->put_opts.get_or_create().hash_type = net::hash::HashType_SHA256;
  return conf;
}

Result<std::string> PluginHostObjectKey(const DistMeta* meta) {
  std::string binary = meta != nullptr ? meta->MarshalVT() : std::string();
  auto h = net::hash::Sum(net::hash::HashType_SHA256, binary);
  if (!h) return Fail(h.error());
  return "plugin-host/" + net::hash::MarshalString(&*h);
}

}  // namespace kiln::dist
