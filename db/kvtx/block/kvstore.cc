#include "db/kvtx/block/kvstore.h"

#include "db/block/unmarshal.h"
#include "db/kvtx/block/iavl/iavl.h"
#include "db/kvtx/block/okra/okra.h"
#include "db/traceutil/traceutil.h"

namespace db::kvtx::block {

namespace errors = base::errors;

const Error ErrUnknownImpl = errors::New("unknown block k/v implementation");

Error NewErrUnknownImpl(KVImplType t) { return errors::Wrap(ErrUnknownImpl, String(t)); }

Error Validate(KVImplType t) {
  switch (t) {
    case KV_IMPL_TYPE_IAVL:
    case KV_IMPL_TYPE_OKRA:
    case KV_IMPL_TYPE_OKRA_INLINE:
      return nullptr;
    default:
      return NewErrUnknownImpl(t);
  }
}

Error Validate(const KeyValueStore* kvs) {
  const KeyValueStore& r = proto::runtime::OrDefault(kvs);
  if (Error err = Validate(r.impl_type)) return err;
  if (r.impl_type == KV_IMPL_TYPE_IAVL) {
    if (Error err = iavl::Validate(r.iavl_root.get())) return errors::Wrap(err, "iavl_root");
    return nullptr;
  }
  if (Error err = okra::Validate(r.okra_root.get())) return errors::Wrap(err, "okra_root");
  return nullptr;
}

KeyValueStoreBlock::KeyValueStoreBlock() = default;
KeyValueStoreBlock::~KeyValueStoreBlock() = default;

KeyValueStoreBlock::KeyValueStoreBlock(KeyValueStore r) {
  if (r.iavl_root) iavl_root = std::make_shared<iavl::NodeBlock>(std::move(*r.iavl_root));
  if (r.okra_root) okra_root = std::make_shared<okra::RootBlock>(std::move(*r.okra_root));
  r.iavl_root.reset();
  r.okra_root.reset();
  rec = std::move(r);
}

KeyValueStore KeyValueStoreBlock::Record() const {
  KeyValueStore out = rec;
  if (iavl_root) out.iavl_root = iavl_root->Record();
  if (okra_root) out.okra_root = okra_root->rec;
  return out;
}

Result<std::string> KeyValueStoreBlock::MarshalVT() const { return Record().MarshalVT(); }

Error KeyValueStoreBlock::UnmarshalVT(std::string_view data) {
  KeyValueStore r = Record();
  Error err = r.UnmarshalVT(data);
  KeyValueStoreBlock parsed(std::move(r));
  rec = std::move(parsed.rec);
  iavl_root = std::move(parsed.iavl_root);
  okra_root = std::move(parsed.okra_root);
  return err;
}

Error KeyValueStoreBlock::ApplySubBlock(uint32_t id, bk::SubBlockPtr sub) {
  if (id == 2) {
    auto n = std::dynamic_pointer_cast<iavl::NodeBlock>(sub);
    if (sub && !n) return bk::ErrUnexpectedType;
    iavl_root = std::move(n);
  } else if (id == 3) {
    auto r = std::dynamic_pointer_cast<okra::RootBlock>(sub);
    if (sub && !r) return bk::ErrUnexpectedType;
    okra_root = std::move(r);
  }
  return nullptr;
}

bk::SubBlockCtor KeyValueStoreBlock::GetSubBlockCtor(uint32_t id) {
  if (id == 2) {
    return [this](bool create) -> bk::SubBlockPtr {
      if (!iavl_root && create) iavl_root = std::make_shared<iavl::NodeBlock>();
      return iavl_root;
    };
  }
  if (id == 3) {
    return [this](bool create) -> bk::SubBlockPtr {
      if (!okra_root && create) okra_root = std::make_shared<okra::RootBlock>();
      return okra_root;
    };
  }
  return nullptr;
}

std::map<uint32_t, bk::SubBlockPtr> KeyValueStoreBlock::GetSubBlocks() const {
  switch (rec.impl_type) {
    case KV_IMPL_TYPE_IAVL:
      return {{2, iavl_root}};
    case KV_IMPL_TYPE_OKRA:
    case KV_IMPL_TYPE_OKRA_INLINE:
      return {{3, okra_root}};
    default:
      return {};
  }
}

Result<bk::BlockPtr> KeyValueStoreBlock::CloneBlock() const {
  return std::make_shared<KeyValueStoreBlock>(Record());
}

bk::Ctor NewKeyValueStoreBlock() {
  return [] { return std::make_shared<KeyValueStoreBlock>(); };
}

bk::SubBlockCtor NewKeyValueStoreSubBlockCtor(KeyValueStorePtr* field) {
  return [field](bool create) -> bk::SubBlockPtr {
    if (!*field && create) *field = std::make_shared<KeyValueStoreBlock>();
    return *field;
  };
}

std::span<const ObjectType> ObjectTypes() {
  static const ObjectType types[] = {{kTypeID, NewKeyValueStoreBlock()}};
  return types;
}

Result<KeyValueStorePtr> LoadKeyValueStore(const Context& ctx, const bk::Cursor& cursor) {
  auto [tctx, task] = traceutil::NewTask(ctx, "mirel/kvtx-block/load-key-value-store");
  auto [uctx, utask] = traceutil::NewTask(tctx, "mirel/kvtx-block/load-key-value-store/unmarshal");
  auto got = bk::UnmarshalBlock<KeyValueStoreBlock>(uctx, cursor);
  utask.End();
  if (!got) return errors::Fail(got.error());
  KeyValueStorePtr kvs = *got ? std::move(*got) : std::make_shared<KeyValueStoreBlock>();
  if (kvs->rec.impl_type == KV_IMPL_TYPE_UNKNOWN) kvs->rec.impl_type = KV_IMPL_TYPE_IAVL;
  return kvs;
}

Result<std::unique_ptr<kvtx::BlockTx>> BuildKvTransaction(const Context& ctx,
                                                          const bk::Cursor& cursor, bool write) {
  auto [tctx, task] = traceutil::NewTask(ctx, "mirel/kvtx-block/build-kv-transaction");
  auto [lctx, ltask] =
      traceutil::NewTask(tctx, "mirel/kvtx-block/build-kv-transaction/load-key-value-store");
  auto kvs = LoadKeyValueStore(lctx, cursor);
  ltask.End();
  if (!kvs) return errors::Fail(kvs.error());
  auto [bctx, btask] = traceutil::NewTask(tctx, "mirel/kvtx-block/build-kv-transaction/build-impl");
  return (*kvs)->BuildKvTransaction(bctx, cursor, write);
}

Result<std::unique_ptr<kvtx::BlockTx>> KeyValueStoreBlock::BuildKvTransaction(
    const Context& pctx, const bk::Cursor& cursor, bool write) {
  auto [ctx, task] =
      traceutil::NewTask(pctx, "mirel/kvtx-block/key-value-store/build-kv-transaction");
  auto resub = [cursor](uint32_t id) {
    return [cursor, id](const bk::Cursor& root) { (void)root.SetAsSubBlock(id, cursor); };
  };
  switch (rec.impl_type) {
    case KV_IMPL_TYPE_IAVL: {
      auto [sctx, stask] = traceutil::NewTask(
          ctx, "mirel/kvtx-block/key-value-store/build-kv-transaction/iavl-new-tx");
      auto t = iavl::NewTx(sctx, cursor.FollowSubBlock(2), nullptr, write, resub(2));
      if (!t) return errors::Fail(t.error());
      return std::unique_ptr<kvtx::BlockTx>(std::move(*t));
    }
    case KV_IMPL_TYPE_OKRA:
    case KV_IMPL_TYPE_OKRA_INLINE: {
      bk::Cursor sub = cursor.FollowSubBlock(3);
      auto [sctx, stask] = traceutil::NewTask(
          ctx, "mirel/kvtx-block/key-value-store/build-kv-transaction/okra-new-tx");
      auto t = rec.impl_type == KV_IMPL_TYPE_OKRA_INLINE
                   ? okra::NewTxWithInlineValues(sctx, sub, nullptr, write, resub(3))
                   : okra::NewTx(sctx, sub, nullptr, write, resub(3));
      if (!t) return errors::Fail(t.error());
      return std::unique_ptr<kvtx::BlockTx>(std::move(*t));
    }
    default:
      return errors::Fail(NewErrUnknownImpl(rec.impl_type));
  }
}

}  // namespace db::kvtx::block
