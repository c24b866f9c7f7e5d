#include "kiln/plugin/host/scheduler/materialize.h"

#include <re2/re2.h>

#include "db/block/rpc/server/server.h"
#include "kiln/manifest/materializer/materializer.h"
#include "net/util/randstring/randstring.h"
#include "rpc/lookup.h"

namespace kiln::plugin::host::scheduler {

namespace errors = base::errors;
namespace mat = kiln::manifest::materializer;
using db::bucket::lookup::ObjectCopyResult;
using db::bucket::lookup::ObjectCopyStats;

namespace {

constexpr int kMaterializeServiceIDLength = 16;

ObjectCopyStats StatsOf(const mat::CopyStats& s) {
  ObjectCopyStats out;
  out.BlocksSeen = s.blocks_seen;
  out.BlocksCopied = s.blocks_copied;
  out.BlocksExisting = s.blocks_existing;
  out.BlocksWritten = s.blocks_written;
  out.BlocksDeduped = s.blocks_deduped;
  out.SubtreesSkipped = s.subtrees_skipped;
  out.LogicalSourceBytes = s.logical_source_bytes;
  return out;
}

}  // namespace

std::string MaterializerServerIDPattern(std::string_view plugin_id,
                                        std::string_view instance_key) {
  std::string p = "plugin/" + std::string(plugin_id);
  std::string w = "web-worker/plugin/" + std::string(plugin_id);
  if (!instance_key.empty()) w += "/" + std::string(instance_key);
  return "^(" + RE2::QuoteMeta(p) + "|" + RE2::QuoteMeta(w) + ")$";
}

std::string MaterializerServiceID(std::string_view plugin_id) {
  return "plugin/" + std::string(plugin_id) + "/" + mat::VRPCMaterializerServiceID;
}

Result<std::shared_ptr<rpc::RpcServiceController>> NewSourceBlockStoreController(
    const std::string& service_id, std::string_view plugin_id, std::string_view instance_key,
    std::shared_ptr<rpc::vrpc::Mux> mux) {
  auto info = bus::controller::NewInfo(
      "kiln/plugin/host/scheduler/materialize-manifest/" + service_id,
      bus::controller::MustParseVersion("0.0.1"),
      "request-scoped source block store for the materializer plugin");
  return rpc::NewRpcServiceController(info, rpc::NewRpcServiceBuilder(std::move(mux)), {}, false,
                                      "", MaterializerServerIDPattern(plugin_id, instance_key),
                                      {service_id});
}

ObjectCopyResult MaterializeManifest(const Context& ctx, const bus::bus::BusPtr& bus,
                                     std::string_view plugin_id, std::string_view instance_key,
                                     const db::bucket::lookup::Cursor& dst,
                                     const db::bucket::lookup::Cursor& src, int concurrency) {
  ObjectCopyResult out;
  auto [cctx, cancel] = base::context::WithCancel(ctx);
  struct Cancel {
    base::context::CancelFunc c;
    ~Cancel() { c(); }
  } cancel_on_return{cancel};

  const std::string service_id = net::util::randstring::RandomIdentifier(kMaterializeServiceIDLength);
  auto mux = rpc::vrpc::NewMux();
  db::block::StorePtr store = src.GetBlockStore();
  Error reg = store ? mux->Register(::block::rpc::NewVRPCBlockStoreHandler(
                          db::block::rpc::server::NewBlockStoreWithPolicy(
                              std::move(store), {kMaterializeReadAheadBytes, true}),
                          service_id))
                    : errors::New("source cursor has no block store");
  if (reg) {
    out.err = errors::Wrap(reg, "register source block store rpc handler");
    return out;
  }
  auto ctrl = NewSourceBlockStoreController(service_id, plugin_id, instance_key, mux);
  if (!ctrl) {
    out.err = errors::Wrap(ctrl.error(), "add source block store rpc controller");
    return out;
  }
  auto removed = bus->AddController(cctx, *ctrl, nullptr);
  if (!removed) {
    out.err = errors::Wrap(removed.error(), "add source block store rpc controller");
    return out;
  }
  struct Remove {
    std::function<void()> r;
    ~Remove() {
      if (r) r();
    }
  } remove{*removed};

  const db::bucket::ObjectRef source = src.GetRefWithOpArgs();
  const db::bucket::BucketOpArgs src_args = src.GetOpArgs();
  db::bucket::BucketOpArgs dest;
  dest.bucket_id = dst.GetOpArgs().bucket_id;
  mat::RequestParts parts;
  parts.source = &source;
  parts.source_bucket_id = src_args.bucket_id;
  parts.source_conf = src.GetTransformConf();
  parts.destination = &dest;
  parts.destination_conf = dst.GetTransformConf();
  parts.concurrency = static_cast<uint32_t>(concurrency);
  parts.request_id = service_id;
  const mat::MaterializeManifestRequest req = mat::BuildRequest(parts);

  const std::string mat_service = MaterializerServiceID(plugin_id);
  auto clients = rpc::ExLookupRpcClientSet(cctx, *bus, mat_service, "", true,
                                           [cancel] { cancel(); });
  if (!clients) {
    out.err = errors::Wrap(clients.error(), "resolve materializer rpc client");
    return out;
  }
  struct Release {
    bus::directive::ReferencePtr ref;
    ~Release() {
      if (ref) ref->Release();
    }
  } release{clients->reference};
  if (!clients->client) {
    out.err = errors::Wrap(rpc::ErrNoClientAvailable(), "resolve materializer rpc client");
    return out;
  }

  mat::vrpcMaterializerClient svc(clients->client, mat_service);
  auto strm = svc.MaterializeManifest(cctx, req);
  if (!strm) {
    out.err = errors::Wrap(strm.error(), "open materialize manifest stream");
    return out;
  }
  mat::Outcome got = mat::ReadReplies(cctx, **strm, source.root_ref.get());
  (void)(*strm)->Close();
  out.stats = StatsOf(got.stats);
  if (!got.copied) {
    out.err = got.copied.error();
    return out;
  }
  out.ref = std::move(*got.copied);
  return out;
}

ManifestCopier NewMaterializerCopier(bus::bus::BusPtr bus, const Config& conf) {
  return [bus = std::move(bus), plugin_id = conf.materializer_plugin_id,
          instance_key = conf.instance_key](const Context& ctx,
                                            const db::bucket::lookup::Cursor& dst,
                                            const db::bucket::lookup::Cursor& src,
                                            int concurrency) {
    return MaterializeManifest(ctx, bus, plugin_id, instance_key, dst, src, concurrency);
  };
}

}  // namespace kiln::plugin::host::scheduler
