#include "kiln/manifest/manifest.h"

#include <algorithm>
#include <cctype>
#include <map>

#include "db/bucket/objectref.h"
#include "net/hash/hash.h"
#include "net/util/labels/labels.h"
#include "util/base58/base58.h"

namespace kiln::manifest {

namespace errors = base::errors;
using db::block::BlockRef;

const Error ErrRefMetaMismatch = errors::New("manifest ref meta does not match manifest");

namespace {

const std::map<std::string, std::string, std::less<>>& BuildTypeAliases() {
  static const auto* table = new std::map<std::string, std::string, std::less<>>{
      {"development", "dev"}, {"prod", "release"}, {"production", "release"}};
  return *table;
}

bool IsBlankChar(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

}  // namespace

BuildType ToBuildType(std::string_view text) {
  std::string s(text);
  std::transform(s.begin(), s.end(), s.begin(),
                 [](char c) { return static_cast<char>(std::tolower(static_cast<unsigned char>(c))); });
  size_t b = 0, e = s.size();
  while (b < e && IsBlankChar(s[b])) ++b;
  while (e > b && IsBlankChar(s[e - 1])) --e;
  s = s.substr(b, e - b);
  const auto& aliases = BuildTypeAliases();
  if (auto it = aliases.find(s); it != aliases.end()) s = it->second;
  if (s.empty()) return std::string(kBuildTypeDev);
  return s;
}

Error ValidateBuildType(std::string_view bt, bool allow_empty) {
  if (bt.empty()) return allow_empty ? Error() : errors::New("build type cannot be empty");
  if (bt == kBuildTypeDev || bt == kBuildTypeRelease) return nullptr;
  return errors::Errorf("unknown build type: {}", bt);
}

bool IsDev(std::string_view bt) { return ToBuildType(bt) == kBuildTypeDev; }
bool IsRelease(std::string_view bt) { return ToBuildType(bt) == kBuildTypeRelease; }

Error ValidateManifestID(std::string_view id, bool allow_empty) {
  if (id.empty()) return allow_empty ? Error() : errors::New("manifest id cannot be empty");
  if (Error err = net::util::labels::ValidateDNSLabel(id)) return errors::Wrap(err, "manifest_id");
  return nullptr;
}

Error Validate(const ManifestMeta* meta, bool allow_empty) {
  return ValidateManifestID(proto::runtime::OrDefault(meta).manifest_id, allow_empty);
}

std::string MarshalB58(const ManifestMeta* meta) {
  if (!meta) return {};
  return util::base58::Encode(meta->MarshalVT());
}

base::errors::Result<ResolvedManifestMeta> Resolve(const ManifestMeta& meta) {
  ResolvedManifestMeta out{meta, nullptr};
  auto platform = kiln::platform::ParsePlatform(meta.platform_id);
  if (!platform) return base::errors::Fail(platform.error());
  out.platform = std::move(*platform);
  out.meta.platform_id = out.platform->GetPlatformID();
  return out;
}

base::log::Logger Logger(const ManifestMeta* meta, const base::log::Logger& le) {
  const ManifestMeta& m = proto::runtime::OrDefault(meta);
  base::log::Logger out = le;
  bool any = false;
  if (!m.manifest_id.empty()) out = out.WithField("manifest-id", m.manifest_id), any = true;
  if (!m.build_type.empty()) out = out.WithField("build-type", m.build_type), any = true;
  if (!m.platform_id.empty()) out = out.WithField("platform-id", m.platform_id), any = true;
  if (m.rev != 0) out = out.WithField("manifest-rev", m.rev), any = true;
  return any ? out : le;
}

Error Validate(const Manifest* m) {
  const Manifest& man = proto::runtime::OrDefault(m);
  if (Error err = Validate(man.meta.get(), false)) return errors::Wrap(err, "meta");
  if (Error err = db::block::Validate(man.dist_fs_ref.get(), true)) {
    return errors::Wrap(err, "dist_fs_ref");
  }
  if (Error err = db::block::Validate(man.assets_fs_ref.get(), true)) {
    return errors::Wrap(err, "assets_fs_ref");
  }
  if (man.entrypoint.empty()) return errors::New("entrypoint cannot be empty");
  for (size_t i = 0; i < man.deps.size(); ++i) {
    if (Error err = ValidateManifestID(man.deps[i], false)) {
      return errors::Wrapf(err, "deps[{}]", i);
    }
  }
  return nullptr;
}

std::string NewManifestArtifactKey(const db::bucket::ObjectRef* ref) {
  std::string key(kManifestArtifactKeyPrefix);
  if (ref && ref->root_ref && ref->root_ref->hash) {
    key += net::hash::MarshalString(ref->root_ref->hash.get());
  }
  return key;
}

const std::vector<db::world::Type>& Types() {
  static const auto* types = new std::vector<db::world::Type>{
      db::world::MakeType<Manifest>(std::string(kManifestTypeID)),
      db::world::MakeType<ManifestBundle>(std::string(kManifestBundleTypeID)),
  };
  return *types;
}

Error Validate(const ManifestRef* ref) {
  const ManifestRef& r = proto::runtime::OrDefault(ref);
  if (Error err = Validate(r.meta.get(), false)) return errors::Wrap(err, "meta");
  if (Error err = db::bucket::Validate(r.manifest_ref.get())) {
    return errors::Wrap(err, "manifest_ref");
  }
  return nullptr;
}

bool GetEmpty(const ManifestRef* ref) {
  const ManifestRef& r = proto::runtime::OrDefault(ref);
  return r.GetMeta().manifest_id.empty() || db::bucket::GetEmpty(r.manifest_ref.get());
}

namespace {

// The range a timestamp record may hold: 0001-01-01 up to but not including 10000-01-01.
constexpr int64_t kMinTimestampSeconds = -62135596800LL;
constexpr int64_t kMaxTimestampSeconds = 253402300799LL;

Error CheckTimestamp(const proto::wkt::Timestamp& ts) {
  if (ts.seconds < kMinTimestampSeconds) return errors::New("timestamp before 0001-01-01");
  if (ts.seconds > kMaxTimestampSeconds) return errors::New("timestamp after 9999-12-31");
  if (ts.nanos < 0 || ts.nanos >= 1000000000) {
    return errors::New("timestamp has out-of-range nanos");
  }
  return nullptr;
}

}  // namespace

Error Validate(const ManifestBundle* bundle) {
  if (!bundle) return nullptr;
  for (size_t i = 0; i < bundle->manifest_refs.size(); ++i) {
    if (Error err = Validate(bundle->manifest_refs[i].get())) {
      return errors::Wrapf(err, "manifest_refs[{}]", i);
    }
  }
  if (bundle->timestamp && (bundle->timestamp->seconds != 0 || bundle->timestamp->nanos != 0)) {
    if (Error err = CheckTimestamp(*bundle->timestamp)) return err;
  }
  return nullptr;
}

Error CheckRefMeta(const ManifestRef* ref, const Manifest* m) {
  const ManifestMeta* a = ref ? ref->meta.get() : nullptr;
  const ManifestMeta* b = m ? m->meta.get() : nullptr;
  if (proto::runtime::OrDefault(a) == proto::runtime::OrDefault(b)) return nullptr;
  return ErrRefMetaMismatch;
}

// --- block forms ------------------------------------------------------------------------------

namespace {

proto::runtime::Owned<BlockRef>* ManifestRefField(Manifest& m, uint32_t id) {
  if (id == 3) return &m.dist_fs_ref;
  if (id == 4) return &m.assets_fs_ref;
  return nullptr;
}

db::block::Cursor FollowManifestTree(const db::block::Cursor& c, uint32_t id,
                                     const BlockRef* ref) {
  return c.FollowRef(id, ref ? std::make_shared<const BlockRef>(*ref) : nullptr);
}

}  // namespace

Error ManifestBlock::ApplyBlockRef(uint32_t id, const BlockRef* ref) {
  if (auto* f = ManifestRefField(rec, id)) {
    *f = ref ? proto::runtime::Owned<BlockRef>(db::block::CloneRef(*ref)) : nullptr;
  }
  return nullptr;
}

db::block::Ctor ManifestBlock::GetBlockRefCtor(uint32_t) { return nullptr; }

Result<std::map<uint32_t, const BlockRef*>> ManifestBlock::GetBlockRefs() const {
  return std::map<uint32_t, const BlockRef*>{{3, rec.dist_fs_ref.get()},
                                             {4, rec.assets_fs_ref.get()}};
}

db::block::BlockPtr NewManifestBlock() { return std::make_shared<ManifestBlock>(); }

db::block::Cursor FollowDistFs(const Manifest* m, const db::block::Cursor& c) {
  return FollowManifestTree(c, 3, m ? m->dist_fs_ref.get() : nullptr);
}

db::block::Cursor FollowAssetsFsRef(const Manifest* m, const db::block::Cursor& c) {
  return FollowManifestTree(c, 4, m ? m->assets_fs_ref.get() : nullptr);
}

Result<std::string> ManifestRefBlock::MarshalVT() const {
  return proto::runtime::OrDefault(static_cast<const ManifestRef*>(ref_)).MarshalVT();
}

Error ManifestRefBlock::UnmarshalVT(std::string_view data) {
  if (!ref_) return db::block::ErrNilBlock;
  return ref_->UnmarshalVT(data);
}

Result<db::block::BlockPtr> ManifestRefBlock::CloneBlock() const {
  auto c = std::make_shared<ManifestRefBlock>();
  if (ref_) *c->own_ = *ref_;
  return c;
}

Error ManifestRefBlock::ApplySubBlock(uint32_t id, db::block::SubBlockPtr sub) {
  if (id != 2) return nullptr;
  auto* obj = dynamic_cast<db::bucket::ObjectRefBlock*>(sub.get());
  if (!obj) return db::block::ErrUnexpectedType;
  if (!ref_) return nullptr;
  if (obj->Get() == ref_->manifest_ref.get()) return nullptr;
  if (obj->IsNil()) {
    ref_->manifest_ref = nullptr;
  } else {
    ref_->manifest_ref = *obj->Get();
  }
  return nullptr;
}

db::block::SubBlockCtor ManifestRefBlock::GetSubBlockCtor(uint32_t id) {
  if (id != 2 || !ref_) return nullptr;
  return db::bucket::NewObjectRefSubBlockCtor(&ref_->manifest_ref);
}

std::map<uint32_t, db::block::SubBlockPtr> ManifestRefBlock::GetSubBlocks() const {
  return {{2, std::make_shared<db::bucket::ObjectRefBlock>(ref_ ? ref_->manifest_ref.get()
                                                                 : nullptr)}};
}

db::block::Cursor FollowManifestRef(const db::block::Cursor& c) { return c.FollowSubBlock(2); }

db::block::SubBlockPtr ManifestRefSet::Get(int64_t i) const {
  if (i < 0 || i >= Len()) return nullptr;
  return std::make_shared<ManifestRefBlock>((*list_)[static_cast<size_t>(i)].get());
}

void ManifestRefSet::Set(int64_t i, db::block::SubBlockPtr sub) {
  if (i < 0 || i >= Len()) return;
  auto& entry = (*list_)[static_cast<size_t>(i)];
  auto* mr = dynamic_cast<ManifestRefBlock*>(sub.get());
  if (!mr || mr->IsNil()) {
    entry = nullptr;
  } else if (mr->Get() != entry.get()) {
    entry = *mr->Get();
  }
}

void ManifestRefSet::Truncate(int64_t n) {
  if (n < 0 || n >= Len()) return;
  for (size_t i = static_cast<size_t>(n); i < list_->size(); ++i) (*list_)[i] = nullptr;
}

std::shared_ptr<db::block::sbset::SubBlockSet> NewManifestRefSet(ManifestRefSet::List* list,
                                                                 db::block::Cursor cursor) {
  if (!list) return nullptr;
  return db::block::sbset::NewSubBlockSet(std::make_shared<ManifestRefSet>(list),
                                          std::move(cursor));
}

db::block::SubBlockCtor NewManifestRefSetSubBlockCtor(ManifestRefSet::List* list) {
  return [list](bool) -> db::block::SubBlockPtr {
    return NewManifestRefSet(list, db::block::Cursor());
  };
}

db::block::SubBlockCtor ManifestBundleBlock::GetSubBlockCtor(uint32_t id) {
  if (id != 1) return nullptr;
  return NewManifestRefSetSubBlockCtor(&rec.manifest_refs);
}

std::map<uint32_t, db::block::SubBlockPtr> ManifestBundleBlock::GetSubBlocks() const {
  auto* list = const_cast<ManifestRefSet::List*>(&rec.manifest_refs);
  return {{1, NewManifestRefSet(list, db::block::Cursor())}};
}

std::pair<std::shared_ptr<db::block::sbset::SubBlockSet>, db::block::Cursor> FollowManifestRefs(
    ManifestBundleBlock& bundle, const db::block::Cursor& c) {
  db::block::Cursor followed = c.FollowSubBlock(1);
  return {NewManifestRefSet(&bundle.rec.manifest_refs, followed), followed};
}

}  // namespace kiln::manifest
