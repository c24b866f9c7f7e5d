// The stored record of a finished manifest build: its type, its block form and its validation.
#pragma once

#include <map>
#include <string_view>
#include <vector>

#include "db/block/block.h"
#include "db/world/registry.h"
#include "kiln/manifest/builder/inputs.h"
#include "kiln/manifest/builder/result.pb.h"

namespace kiln::manifest::builder {

inline constexpr std::string_view kBuilderResultTypeID = "kiln/manifest-build-result";

// The one-entry type list of build results.
const std::vector<db::world::Type>& BuilderResultTypes();

// Checks, in order: the manifest, the manifest reference, that both metas are equal, the source
// reference (when not empty: valid, no bucket, a root with a digest), the inputs, and each
// sub-result under its quoted key (several bad entries: any one of them is reported).
Error Validate(const BuilderResult* r);

// A build result as one block. Reference 5 is the source tree's root, 6 its transform
// configuration; the references inside the embedded records are not declared.
class BuilderResultBlock final : public db::block::RecordBlock<BuilderResult>,
                                 public db::block::BlockWithRefs {
 public:
  using RecordBlock::RecordBlock;
  // Creates an empty source reference first when there is none; other ids change nothing.
  Error ApplyBlockRef(uint32_t id, const db::block::BlockRef* ref) override;
  // 6: a transform configuration block. 5: none, as for the trees of a manifest: the node type
  // belongs to the file-system layer above, and a walk reads such a block untyped.
  db::block::Ctor GetBlockRefCtor(uint32_t id) override;
  // Always both entries; an absent reference gives a null entry.
  Result<std::map<uint32_t, const db::block::BlockRef*>> GetBlockRefs() const override;

 protected:
  db::block::BlockPtr CloneSelf() const override {
    return std::make_shared<BuilderResultBlock>(rec);
  }
};

db::block::BlockPtr NewBuilderResultBlock();

}  // namespace kiln::manifest::builder
