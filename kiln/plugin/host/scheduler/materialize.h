// Copying a manifest through the materializer plugin: for the length of one request the
// scheduler serves the source bucket's blocks, to that plugin only, as a block-store service
// under a fresh random id, asks the plugin to copy the graph into the world's bucket, follows its
// progress and checks that the copied root is the source root.
//
//   env.materialize = NewMaterializerCopier(bus, conf);   // the copy step's copier
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "bus/bus/bus.h"
#include "kiln/plugin/host/scheduler/copy.h"
#include "rpc/service_controller.h"

namespace kiln::plugin::host::scheduler {

// The service's read policy.
inline constexpr int64_t kMaterializeReadAheadBytes = 10'485'760;

// "^(plugin/<id>|web-worker/plugin/<id>[/<instance key>])$" with both ids quoted: the only
// callers that may reach the request's block store.
std::string MaterializerServerIDPattern(std::string_view plugin_id, std::string_view instance_key);

// "plugin/<id>/kiln.manifest.materializer.Materializer".
std::string MaterializerServiceID(std::string_view plugin_id);

// The request-scoped controller offering mux under service_id, to the materializer only.
Result<std::shared_ptr<rpc::RpcServiceController>> NewSourceBlockStoreController(
    const std::string& service_id, std::string_view plugin_id, std::string_view instance_key,
    std::shared_ptr<rpc::vrpc::Mux> mux);

// One copy of the graph under src into dst's bucket by the materializer plugin. The statistics
// are those of the last progress report, also on failure.
db::bucket::lookup::ObjectCopyResult MaterializeManifest(
    const Context& ctx, const bus::bus::BusPtr& bus, std::string_view plugin_id,
    std::string_view instance_key, const db::bucket::lookup::Cursor& dst,
    const db::bucket::lookup::Cursor& src, int concurrency);

// MaterializeManifest bound to conf's materializer plugin and instance key.
ManifestCopier NewMaterializerCopier(bus::bus::BusPtr bus, const Config& conf);

}  // namespace kiln::plugin::host::scheduler
