#include "kiln/dist/entrypoint/staticstore.h"

#include "db/block/blockref.h"
#include "db/block/store/controller/controller.h"
#include "db/block/store/tabvat/tabvat.h"
#include "db/store/kvkey/kvkey.h"

namespace kiln::dist::entrypoint {

using base::errors::Fail;

db::store::kvkey::Config StaticKeyLayout() { return db::store::kvkey::DefaultConfig(); }

Error ValidateStaticBlockStoreRoot(const ::tabvat::TabvatReader& reader,
                                   const db::block::BlockRef* root) {
  if (db::block::GetEmpty(root)) return nullptr;
  std::string key = "h/b/" + db::block::MarshalKey(root);
  ::tabvat::SearchResult found = reader.SearchIndexEntryWithKey(key);
  if (found.err) return found.err;
  if (!found.entry)
    return base::errors::Wrap(db::block::ErrNotFound, db::block::MarshalString(root));
  return nullptr;
}

ReaderBuilder NewStaticBlockStoreReaderBuilder(std::shared_ptr<const AssetFS> fs,
                                               std::optional<db::block::BlockRef> root) {
  return [fs = std::move(fs), root = std::move(root)](
             const Context&,
             util::refcount::ReleaseFn) -> std::tuple<std::shared_ptr<const ::tabvat::TabvatReader>,
                                                      util::refcount::ReleaseFn, Error> {
    auto opened = fs->Open(kAssetsTabvat);
    if (!opened) return {nullptr, nullptr, opened.error()};
    std::shared_ptr<AssetFile> file = std::move(*opened);
    auto fail = [&file](Error err) -> std::tuple<std::shared_ptr<const ::tabvat::TabvatReader>,
                                                 util::refcount::ReleaseFn, Error> {
      (void)file->Close();
      return {nullptr, nullptr, std::move(err)};
    };
    auto size = file->Size();
    if (!size) return fail(size.error());
    auto reader = ::tabvat::BuildReader(file, *size);
    if (!reader) return fail(reader.error());
    if (Error err = ValidateStaticBlockStoreRoot(*reader, root ? &*root : nullptr)) {
      return fail(err);
    }
    auto shared = std::make_shared<const ::tabvat::TabvatReader>(std::move(*reader));
    return {shared, [file] { (void)file->Close(); }, nullptr};
  };
}

bus::controller::Info StaticBlockStore::GetControllerInfo() const {
  return bus::controller::NewInfo(std::string(kStaticControllerID),
                                  bus::controller::MustParseVersion("0.0.1"),
                                  "entrypoint static block store loader");
}

Error StaticBlockStore::Execute(const Context& ctx) {
  bus::controller::Info info = bus::controller::NewInfo(std::string(kStaticBlockStoreControllerID),
                                                        bus::controller::MustParseVersion("0.0.1"),
                                                        "entrypoint static block store");
  auto kvkey = std::make_shared<const db::store::kvkey::KVKey>(kvkey_);
  ReaderBuilder build_reader = build_reader_;
  db::block::store::controller::StoreBuilder builder =
      [build_reader, kvkey](const Context& bctx, util::refcount::ReleaseFn released)
      -> std::tuple<db::block::store::NamedStorePtr, util::refcount::ReleaseFn, Error> {
    auto [reader, release, err] = build_reader(bctx, std::move(released));
    if (err) return {nullptr, release, err};
    auto ops = std::make_shared<db::block::store::tabvat::TabvatBlock>(bctx, kvkey, reader);
    return {db::block::store::NewStore(std::string(kStaticBlockStoreID), ops), release, nullptr};
  };
  auto inner = db::block::store::controller::NewController(
      le_, info, std::move(builder), {std::string(kStaticBlockStoreID)},
      /*resolve_on_start=*/false, /*skip_not_found=*/true, /*verbose=*/false, bucket_ids_);
  auto rel = b_->AddController(ctx, inner, nullptr);
  if (!rel) return rel.error();
  base::context::AfterFunc(ctx, [remove = *rel] { remove(); });
  return nullptr;
}

}  // namespace kiln::dist::entrypoint
