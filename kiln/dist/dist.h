// The distribution record (DistMeta): decoding its text form, validation, and what the start-up
// derives from it (the release world's bucket configuration, the plugin host's object key).
//
// Text form: base58 of the S2-compressed binary record.
#pragma once

#include <string>
#include <string_view>

#include "base/errors/errors.h"
#include "db/bucket/bucket.pb.h"
#include "kiln/dist/dist.pb.h"

namespace kiln::dist {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// Texts longer than this are refused before decoding (a record is a few hundred bytes).
inline constexpr size_t kMaxDistMetaTextLen = 64 * 1024;
// The largest binary record an S2 block may expand to.
inline constexpr size_t kMaxDistMetaLen = 1024 * 1024;

// The record of a text: the first error of base58, S2 or binary decoding.
Result<DistMeta> UnmarshalDistMetaB58(std::string_view text);
// The text form of a record.
Result<std::string> MarshalDistMetaB58(const DistMeta& meta);

// Checks project_id, platform_id, dist_world_ref, dist_object_key and entrypoint_role, in this
// order; each failure is wrapped with the field's name.
Error Validate(const DistMeta& meta);

// The release world's bucket: id "dist/" + project id, revision 2, SHA-256 puts, looked up by the
// concurrent lookup controller with the asset file's block store "entrypoint" as fallback.
Result<db::bucket::Config> NewDistBucketConfig(std::string_view project_id);

// "plugin-host/" and the text form of the SHA-256 hash record of the record's binary form. A
// null record hashes the empty encoding.
Result<std::string> PluginHostObjectKey(const DistMeta* meta);

}  // namespace kiln::dist
