// The calling side of a manifest copy done by a materializer plugin: the request it is sent and
// the judgement of its reply stream.
#pragma once

#include <string>
#include <string_view>

#include "base/context/context.h"
#include "base/errors/errors.h"
#include "kiln/manifest/materializer/materializer.pb.h"

namespace kiln::manifest::materializer {

using base::context::Context;
using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// The volume alias under which the distribution's state volume is known to plugins.
inline constexpr std::string_view kDestinationVolumeAlias = "plugin-host";

struct RequestParts {
  // The fetched manifest's object reference.
  const db::bucket::ObjectRef* source = nullptr;
  // The bucket and transform configuration of the source cursor.
  std::string source_bucket_id;
  const db::block::transform::Config* source_conf = nullptr;
  const db::bucket::BucketOpArgs* destination = nullptr;
  const db::block::transform::Config* destination_conf = nullptr;
  uint32_t concurrency = 0;
  // The id of the request-scoped source block store.
  std::string request_id;
};

// The source with the cursor's bucket filled in when it lacks one and its transform
// configuration inline; the destination's volume replaced by the alias; the source service
// named "plugin-host/<request id>".
MaterializeManifestRequest BuildRequest(const RequestParts& parts);

struct Outcome {
  // The counters of the last reply that carried any; zero without one.
  CopyStats stats;
  // The copy's reference, or why the copy is refused.
  Result<db::bucket::ObjectRef> copied = db::bucket::ObjectRef{};
};

// Reads replies until the stream fails and judges the end against the source's root: a stream
// error, the context's end, a missing copied root, a copied root without a hash, or one that
// differs from the source root refuses the copy.
Outcome ReadReplies(const Context& ctx, VRPCMaterializer_MaterializeManifestClient& strm,
                    const db::block::BlockRef* source_root);

}  // namespace kiln::manifest::materializer
