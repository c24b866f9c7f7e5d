#include "kiln/manifest/materializer/materializer.h"

#include "base/conn/conn.h"
#include "db/block/blockref.h"

namespace kiln::manifest::materializer {

namespace errors = base::errors;

MaterializeManifestRequest BuildRequest(const RequestParts& parts) {
  MaterializeManifestRequest req;
  db::bucket::ObjectRef src = parts.source ? *parts.source : db::bucket::ObjectRef{};
  if (src.bucket_id.empty()) src.bucket_id = parts.source_bucket_id;
  src.transform_conf_ref = nullptr;
  src.transform_conf = parts.source_conf
                           ? proto::runtime::Owned<db::block::transform::Config>(*parts.source_conf)
                           : nullptr;
  req.source = std::move(src);
  db::bucket::BucketOpArgs dest = parts.destination ? *parts.destination : db::bucket::BucketOpArgs{};
  dest.volume_id = std::string(kDestinationVolumeAlias);
  req.destination = std::move(dest);
  if (parts.destination_conf) req.destination_transform_conf = *parts.destination_conf;
  req.concurrency = parts.concurrency;
  req.source_service_id = "plugin-host/" + parts.request_id;
  return req;
}

Outcome ReadReplies(const Context& ctx, VRPCMaterializer_MaterializeManifestClient& strm,
                    const db::block::BlockRef* source_root) {
  Outcome out;
  std::optional<db::bucket::ObjectRef> copied;
  Error end;
  for (;;) {
    MaterializeManifestResponse resp;
    if (Error err = strm.RecvTo(resp)) {
      end = err;
      break;
    }
    if (resp.stats) out.stats = *resp.stats;
    if (resp.copied_ref) copied = std::move(*resp.copied_ref);
  }
  if (end != base::conn::Eof()) {
    out.copied = errors::Fail(errors::Wrap(end, "receive materialize manifest response"));
  } else if (ctx.IsDone()) {
    out.copied = errors::Fail(ctx.Err());
  } else if (!copied) {
    out.copied = errors::Fail(errors::New("materializer stream ended without a copied root"));
  } else if (db::block::GetEmpty(copied->root_ref.get())) {
    out.copied =
        errors::Fail(errors::New("materializer copied root has an empty root block ref"));
  } else if (!db::block::EqualsRef(copied->root_ref.get(), source_root)) {
    out.copied = errors::Fail(errors::Errorf(
        "materializer copied root {} does not match source root {}",
        db::block::MarshalString(copied->root_ref.get()), db::block::MarshalString(source_root)));
  } else {
    out.copied = std::move(*copied);
  }
  return out;
}

}  // namespace kiln::manifest::materializer
