// Reads at a cursor: fetching the stored bytes, checking them against the ref, decoding them
// through the transformer into a block object, sharing decoded objects through the decoded-block
// cache, and installing the object at the node.
#include <chrono>

#include "db/block/cursor.h"
#include "db/block/decoded_cache.h"
#include "db/traceutil/traceutil.h"

namespace db::block {

namespace errors = base::errors;

StorePtr Cursor::ReadStore(const Context& ctx) const {
  if (StorePtr op = ReadOperationStore(ctx)) return op;
  if (!store_ && t_) {
    if (StorePtr staged = t_->stagedReadStore()) return staged;
  }
  if (store_) return store_;
  return t_ ? t_->store_ : nullptr;
}

Result<Cursor::Fetched> Cursor::fetch(const Context& ctx,
                                      const std::shared_ptr<BlockReadMark>& mark) const {
  Fetched out;
  RefPtr ref = pos_->ref;
  if (GetEmpty(ref.get())) return out;
  StorePtr store = ReadStore(ctx);
  if (!store) return errors::Fail(ErrNoStore);
  Context sctx = WithBlockReadMark(WithoutReadOperationStore(ctx), mark);
  const ReadCounter* counter = ContextReadCounter(ctx);
  std::chrono::steady_clock::time_point start;
  if (counter) start = std::chrono::steady_clock::now();
  auto got = store->GetBlock(sctx, *ref);
  if (!got) return errors::Fail(got.error());
  int64_t size = *got ? static_cast<int64_t>((*got)->size()) : 0;
  if (counter)
    counter->RecordRead(std::chrono::steady_clock::now() - start, got->has_value(), size);
  if (!*got) return errors::Fail(NotFoundError(ref.get()));
  RecordAccessLog(ctx, *ref, size);
  HoldRead(ctx, *ref);
  // Bytes from a store are only trusted once they hash to the ref: a mismatch fails the read
  // before anything is decoded or cached.
  if (Error err = VerifyData(ref.get(), **got, true)) return errors::Fail(err);
  out.verified = size;
  out.found = true;
  if (t_ && t_->xfrm_) {
    traceutil::Task task;
    if (traceutil::IsEnabled())
      task = traceutil::NewTask(ctx, "db/block/cursor/fetch/decode").second;
    auto dec = t_->xfrm_->DecodeBlock(**got);
    if (!dec) return errors::Fail(dec.error());
    out.data = std::move(*dec);
  } else {
    out.data = std::move(**got);
  }
  return out;
}

Result<std::optional<std::string>> Cursor::Fetch(const Context& ctx) const {
  if (!pos_) return std::optional<std::string>();
  auto f = fetch(ctx, nullptr);
  if (!f) return errors::Fail(f.error());
  if (!f->found) return std::optional<std::string>();
  return std::optional<std::string>(std::move(f->data));
}

Result<std::pair<std::optional<std::string>, KeepFunc>> Cursor::FetchWithKeep(
    const Context& ctx) const {
  using Out = std::pair<std::optional<std::string>, KeepFunc>;
  if (!pos_) return Out();
  auto mark = std::make_shared<BlockReadMark>(pos_->ref.get());
  auto f = fetch(ctx, mark);
  if (!f) return errors::Fail(f.error());
  if (!f->found) return Out();
  return Out(std::move(f->data), mark->takeKeep());
}

Result<std::optional<std::string>> Cursor::FetchLeaf(const Context& ctx) const {
  auto got = FetchWithKeep(ctx);
  if (!got) return errors::Fail(got.error());
  if (got->second) got->second(base::context::WithoutCancel(ctx), {});
  return std::move(got->first);
}

Result<BlockPtr> Cursor::setUnmarshaledBlock(BlockPtr obj, bool shared) const {
  auto lock = Lock();
  if (pos_->blk) {
    // Another reader or SetBlock got there first; its object wins.
    auto b = AsShared<Block>(pos_->blk);
    if (!b) return errors::Fail(ErrNotBlock);
    return b;
  }
  pos_->blk = obj;
  pos_->shared = shared;
  if (Error err = recordBase()) return errors::Fail(err);
  return obj;
}

DecodedBlockCache* Cursor::readCache(const Context& ctx) const {
  if (DecodedBlockCache* c = DecodedBlockCacheFromContext(ctx)) return c;
  return t_ ? t_->decodedBlockCache() : nullptr;
}

Result<BlockPtr> Cursor::Unmarshal(const Context& ctx, const Ctor& ctor) const {
  if (!pos_) return BlockPtr();
  ObjectPtr held;
  bool sub = false;
  RefPtr ref;
  {
    auto lock = Lock();
    held = pos_->blk;
    sub = pos_->is_sub_block;
    ref = pos_->ref;
  }
  if (held) {
    auto b = AsShared<Block>(held);
    if (!b) return errors::Fail(ErrNotBlock);
    if (!sub && ref) HoldRead(ctx, *ref);
    return b;
  }
  if (!ctor || sub) return BlockPtr();
  BlockPtr obj = ctor();
  if (!obj) return BlockPtr();

  // The cache scope of this read: the context's, else the transaction's. It is handed to the
  // cache steps directly, so a read costs no context of its own until it goes to the store.
  DecodedBlockCache* cache = readCache(ctx);
  DecodedBlockFrontCache* front = DecodedBlockFrontCacheFromContext(ctx);
  Transformer* xfrm = t_ ? t_->xfrm_.get() : nullptr;
  std::optional<DecodedBlockCacheKey> key = DecodedBlockCacheKeyFor(ref.get(), obj.get(), xfrm);
  if (!key) RecordDecodedBlockUncacheable(ctx);
  bool shared = t_ && (As<DecodedBlockShareable>(obj.get()) ||
                       (As<DecodedBlockReadShareable>(obj.get()) && t_->IsReadOnly()));

  DecodedBlockCacheStoreToken token;
  if (key) {
    StorePtr store = ReadStore(ctx);
    if (auto* f = As<DecodedBlockCacheFreshener>(store.get())) {
      if (Error err = f->EnsureDecodedBlockCacheFresh(WithoutReadOperationStore(ctx))) {
        return errors::Fail(err);
      }
    }
    if (cache || front) {
      auto hit = DecodedBlockCache::LookupIn(cache, ctx, front, shared, *key);
      if (!hit) return errors::Fail(hit.error());
      if (hit->second) {
        ObserveDecodedBlockHit(ctx, *ref);
        auto b = AsShared<Block>(hit->first);
        if (!b) return errors::Fail(ErrNotBlock);
        return setUnmarshaledBlock(std::move(b), shared);
      }
    }
    if (cache) token = cache->storeToken(key->ref);
  }

  auto mark = std::make_shared<BlockReadMark>(ref.get());
  auto f = fetch(ctx, mark);
  if (!f) return errors::Fail(f.error());
  if (f->found) {
    RecordDecodedBlockUnmarshal(ctx, static_cast<int64_t>(f->data.size()));
    Error err;
    if (auto* u = As<DecodedBlockUnmarshaler>(obj.get())) {
      err = u->UnmarshalDecodedBlock(f->data);
    } else {
      err = obj->UnmarshalVT(f->data);
    }
    if (err) return errors::Fail(err);
    if (auto* v = As<DecodedBlockValidator>(obj.get())) {
      if (Error verr = v->ValidateDecodedBlock()) return errors::Fail(verr);
    }
    if (KeepFunc keep = mark->takeKeep()) {
      if (auto refs = ExtractBlockRefs(obj.get())) keep(base::context::WithoutCancel(ctx), *refs);
    }
    if (key) {
      if (f->verified > 0) {
        auto [gen, admitted] = mark->admission();
        DecodedBlockStoreRequest req{&*key, obj, gen, shared};
        if (Error err = DecodedBlockCache::Store(admitted ? cache : nullptr, ctx, front, token,
                                                 f->verified, req)) {
          return errors::Fail(err);
        }
      } else {
        RecordDecodedBlockUncacheable(ctx);
      }
    }
  }
  return setUnmarshaledBlock(std::move(obj), shared);
}

}  // namespace db::block
