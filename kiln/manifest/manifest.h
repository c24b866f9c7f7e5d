// Manifests: build types, manifest ids, the metadata, manifest, reference, bundle and snapshot
// records with their validation and keys, and the block types under which they are stored.
//
//   if (Error err = kiln::manifest::Validate(&ref)) ...        // a usable reference
//   std::string key = NewManifestArtifactKey(ref.manifest_ref.get());
//
// Operations take a pointer where an absent record means something; a null record reads as an
// empty one.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "kiln/platform/platform.h"
#include "base/errors/errors.h"
#include "base/log/log.h"
#include "db/block/block.h"
#include "db/block/cursor.h"
#include "db/block/sbset/sbset.h"
#include "db/world/registry.h"
#include "kiln/manifest/manifest.pb.h"

namespace kiln::manifest {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

// --- build types ------------------------------------------------------------------------------

// "dev" or "release"; other words are carried as they are and refused by ValidateBuildType.
using BuildType = std::string;
inline constexpr std::string_view kBuildTypeDev = "dev";
inline constexpr std::string_view kBuildTypeRelease = "release";

// Lower-cased and trimmed, aliases mapped ("development" → "dev", "prod" and "production" →
// "release"); the empty text is "dev". Never fails.
BuildType ToBuildType(std::string_view text);
// "build type cannot be empty" (unless allowed) or "unknown build type: <value>" for anything
// but exactly "dev" or "release".
Error ValidateBuildType(std::string_view bt, bool allow_empty);
bool IsDev(std::string_view bt);
bool IsRelease(std::string_view bt);

// --- ids and metadata -------------------------------------------------------------------------

// "manifest id cannot be empty" (unless allowed); else the DNS label rule under "manifest_id".
Error ValidateManifestID(std::string_view id, bool allow_empty);

// Checks the manifest id alone; an absent record has an empty id.
Error Validate(const ManifestMeta* meta, bool allow_empty);
// Base58 of the binary form: equal records give equal text. Empty for an absent or empty record.
std::string MarshalB58(const ManifestMeta* meta);
// le with the set fields "manifest-id", "build-type", "platform-id", "manifest-rev"; le itself
// when none is set.
base::log::Logger Logger(const ManifestMeta* meta, const base::log::Logger& le);

// A copy of the metadata whose platform id is the parsed platform's canonical id, with the
// platform; the platform parser's error, unchanged, for an id it refuses (also an empty one).
struct ResolvedManifestMeta {
  ManifestMeta meta;
  std::unique_ptr<kiln::platform::Platform> platform;
};
base::errors::Result<ResolvedManifestMeta> Resolve(const ManifestMeta& meta);

// --- manifests --------------------------------------------------------------------------------

inline constexpr std::string_view kManifestTypeID = "kiln/manifest";
inline constexpr std::string_view kManifestBundleTypeID = "kiln/manifest-bundle";
inline constexpr std::string_view kManifestArtifactKeyPrefix = "kiln/manifest/";

// Meta with a valid id, well-formed tree references, an entry point and valid dependency ids.
Error Validate(const Manifest* m);
// "kiln/manifest/" and the text of the root block's hash; the prefix alone without a root hash.
// The bucket and the transform configuration play no part.
std::string NewManifestArtifactKey(const db::bucket::ObjectRef* ref);

// The world types of the stored records: "kiln/manifest" and "kiln/manifest-bundle".
const std::vector<db::world::Type>& Types();

// --- references, bundles ----------------------------------------------------------------------

// Meta with a valid id, and a well-formed object reference (an empty one passes). The release
// authorization is not looked at here; VerifyReleaseAuthorization (release.h) checks it.
Error Validate(const ManifestRef* ref);
// No manifest id, or an object reference that points nowhere.
bool GetEmpty(const ManifestRef* ref);
// Each entry (an absent one fails as one without an id) and a set timestamp's range.
Error Validate(const ManifestBundle* bundle);

// A reference whose copied meta is to be trusted: it must equal the meta of the Manifest block
// that its object reference leads to. Callers that choose by revision, build type or platform
// check this once the manifest is read, since the meta of a reference is not signed.
// "manifest ref meta does not match manifest" when they differ.
Error CheckRefMeta(const ManifestRef* ref, const Manifest* m);
extern const Error ErrRefMetaMismatch;

// --- block forms ------------------------------------------------------------------------------

// A stored manifest: one block whose references 3 and 4 are the roots of its two trees.
class ManifestBlock final : public db::block::RecordBlock<Manifest>,
                            public db::block::BlockWithRefs {
 public:
  using RecordBlock::RecordBlock;
  // 3 sets dist_fs_ref, 4 assets_fs_ref; other ids change nothing.
  Error ApplyBlockRef(uint32_t id, const db::block::BlockRef* ref) override;
  // None: the trees' node type belongs to the file-system layer above, and a walk that meets a
  // reference without a constructor reads its block untyped.
  db::block::Ctor GetBlockRefCtor(uint32_t id) override;
  // Always both entries; an absent field gives a null entry.
  Result<std::map<uint32_t, const db::block::BlockRef*>> GetBlockRefs() const override;

 protected:
  db::block::BlockPtr CloneSelf() const override {
    return std::make_shared<ManifestBlock>(rec);
  }
};

// The constructor of the root block of a manifest object.
db::block::BlockPtr NewManifestBlock();

db::block::Cursor FollowDistFs(const Manifest* m, const db::block::Cursor& c);
db::block::Cursor FollowAssetsFsRef(const Manifest* m, const db::block::Cursor& c);

// A manifest reference as a block and a sub-block. It either owns its record (as the root block
// of an object of its own) or acts on a record held elsewhere (an entry of a bundle's list).
// Sub-block 2 is its object reference.
class ManifestRefBlock final : public db::block::Block,
                               public db::block::BlockWithClone,
                               public db::block::BlockWithSubBlocks,
                               public db::block::SubBlock {
 public:
  ManifestRefBlock() : own_(std::make_shared<ManifestRef>()), ref_(own_.get()) {}
  explicit ManifestRefBlock(ManifestRef* ref) : ref_(ref) {}
  ManifestRef* Get() const { return ref_; }

  Result<std::string> MarshalVT() const override;
  Error UnmarshalVT(std::string_view data) override;
  Result<db::block::BlockPtr> CloneBlock() const override;
  bool IsNil() const override { return ref_ == nullptr; }
  // The record's own kept-unknown-field storage: unique to the instance.
  const void* BlockAliasIdentity() const override {
    return ref_ ? static_cast<const void*>(&ref_->unknown_fields_) : nullptr;
  }
  // 2 takes an object reference (an absent one clears the field); other kinds for 2 fail with
  // "block: unexpected object type"; other ids change nothing.
  Error ApplySubBlock(uint32_t id, db::block::SubBlockPtr sub) override;
  db::block::SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  // The one entry 2, holding an absent object reference when the field is absent.
  std::map<uint32_t, db::block::SubBlockPtr> GetSubBlocks() const override;

 private:
  std::shared_ptr<ManifestRef> own_;
  ManifestRef* ref_;
};

db::block::Cursor FollowManifestRef(const db::block::Cursor& c);

// The list behind a bundle's sub-block set: it acts on the bundle's own list.
class ManifestRefSet final : public db::block::sbset::SubBlockContainer {
 public:
  using List = std::vector<proto::runtime::Owned<ManifestRef>>;
  explicit ManifestRefSet(List* list) : list_(list) {}
  // The entry (an absent entry gives a sub-block over no record); none outside the list.
  db::block::SubBlockPtr Get(int64_t i) const override;
  int64_t Len() const override { return static_cast<int64_t>(list_->size()); }
  // Inside the list: the entry becomes a copy of a manifest reference, or absent for anything
  // else. Other indexes change nothing.
  void Set(int64_t i, db::block::SubBlockPtr sub) override;
  // For 0 <= n < length the entries from n on become absent; the length stays.
  void Truncate(int64_t n) override;

 private:
  List* list_;
};

// None for an absent list.
std::shared_ptr<db::block::sbset::SubBlockSet> NewManifestRefSet(ManifestRefSet::List* list,
                                                                 db::block::Cursor cursor);
db::block::SubBlockCtor NewManifestRefSetSubBlockCtor(ManifestRefSet::List* list);

// A stored bundle: sub-block 1 is the list of references, edited in place.
class ManifestBundleBlock final : public db::block::RecordBlock<ManifestBundle>,
                                  public db::block::BlockWithSubBlocks,
                                  public db::block::SubBlock {
 public:
  using RecordBlock::RecordBlock;
  const void* BlockAliasIdentity() const override { return &rec.unknown_fields_; }
  Error ApplySubBlock(uint32_t, db::block::SubBlockPtr) override { return nullptr; }
  db::block::SubBlockCtor GetSubBlockCtor(uint32_t id) override;
  std::map<uint32_t, db::block::SubBlockPtr> GetSubBlocks() const override;

 protected:
  db::block::BlockPtr CloneSelf() const override {
    return std::make_shared<ManifestBundleBlock>(rec);
  }
};

// Follows sub-block 1 and gives the set over the bundle's list bound to that cursor.
std::pair<std::shared_ptr<db::block::sbset::SubBlockSet>, db::block::Cursor> FollowManifestRefs(
    ManifestBundleBlock& bundle, const db::block::Cursor& c);

}  // namespace kiln::manifest
