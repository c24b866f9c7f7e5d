#include "db/block/typed.h"

namespace db::block {

namespace errors = base::errors;

std::optional<ReadCursor> NewReadCursor(const Context& ctx, const Cursor& c, const BlockRef* ref) {
  if (!c || !c.GetTransaction() || !c.GetTransaction()->IsReadOnly()) return std::nullopt;
  if (GetEmpty(ref)) return std::nullopt;
  DecodedBlockCachePtr cache;
  if (DecodedBlockCache* in_ctx = DecodedBlockCacheFromContext(ctx)) {
    cache = in_ctx->shared_from_this();
  } else {
    cache = c.GetTransaction()->GetDecodedBlockCache();
  }
  if (!cache || !cache->enabled()) return std::nullopt;
  return ReadCursor(c, std::move(cache), Clone(ref), std::make_shared<DecodedBlockReadLink>());
}

ReadCursor ReadCursor::FollowRef(uint32_t id, const BlockRef* ref) const {
  if (link_) {
    ReadSlotPtr slot = link_->slot.load();
    if (ReadDataPtr data = slot ? slot->data.load() : nullptr) {
      for (const auto& [lid, l] : data->links) {
        if (lid == id && EqualsRef(l->ref.get(), ref))
          return ReadCursor(source_, cache_, l->ref, l);
      }
    }
  }
  return ReadCursor(source_, cache_, Clone(ref), nullptr);
}

ReadCursor ReadCursor::FollowDigest(uint32_t id, HashType type, std::string_view digest) const {
  if (link_) {
    ReadSlotPtr slot = link_->slot.load();
    if (ReadDataPtr data = slot ? slot->data.load() : nullptr) {
      for (const auto& [lid, l] : data->links) {
        if (lid != id || !l->ref || !l->ref->hash) continue;
        if (l->ref->hash->hash_type == type && l->ref->hash->hash == digest) {
          return ReadCursor(source_, cache_, l->ref, l);
        }
      }
    }
  }
  auto ref = std::make_shared<BlockRef>();
  ref->hash = net::hash::Hash();
  ref->hash->hash_type = type;
  ref->hash->hash = std::string(digest);
  return ReadCursor(source_, cache_, std::move(ref), nullptr);
}

block::Cursor ReadCursor::Cursor() const {
  if (!source_) return {};
  auto n = std::make_shared<Node>();
  n->ref = Clone(ref_.get());
  auto [store, own] = source_.GetBlockStore();
  return block::Cursor(source_.GetTransaction(), own ? std::move(store) : nullptr, std::move(n));
}

Result<std::optional<std::string>> ReadCursor::FetchLeaf(const Context& ctx) const {
  if (!source_) return std::optional<std::string>();
  return Cursor().FetchLeaf(ctx);
}

DecodedBlockCache* ReadCursor::contextCache(const Context& ctx) const {
  if (DecodedBlockCache* c = DecodedBlockCacheFromContext(ctx)) return c;
  const TxPtr& t = source_.GetTransaction();
  return t ? t->decodedBlockCache() : nullptr;
}

ReadDataPtr ReadCursor::current(const Context& ctx) const {
  if (!link_ || !cache_ || !cache_->enabled()) return nullptr;
  if (contextCache(ctx) != cache_.get()) return nullptr;
  ReadSlotPtr slot = link_->slot.load();
  if (!slot) return nullptr;
  ReadDataPtr data = slot->data.load();
  if (!data || data->cache_id != cache_->id()) return nullptr;
  if (data->ref_epoch != cache_->refEpochAt(data->ref_stripe) ||
      data->clear_epoch != cache_->clearEpoch() ||
      RemovedSinceStripe(data->removal_stripe, data->durable_gen)) {
    return nullptr;
  }
  slot->recent.store(true, std::memory_order_relaxed);
  return data;
}

Result<ObjectPtr> ReadCursor::fastPath(const Context& ctx) const {
  if (ctx.IsDone()) return errors::Fail(ctx.Err());
  StorePtr store = source_.ReadStore(ctx);
  if (auto* f = As<DecodedBlockCacheFreshener>(store.get())) {
    if (Error err = f->EnsureDecodedBlockCacheFresh(WithoutReadOperationStore(ctx))) {
      return errors::Fail(err);
    }
  }
  ReadDataPtr data = current(ctx);
  return data ? data->block : ObjectPtr();
}

void ReadCursor::recordFastHit(const Context& ctx) const {
  if (ref_) ObserveDecodedBlockHit(ctx, *ref_);
  RecordDecodedBlockCacheHit(ctx, false);
}

void ReadCursor::fillLink(const Context& ctx, const ObjectPtr& obj) const {
  if (!link_) return;
  DecodedBlockCache* cache = contextCache(ctx);
  if (!cache || cache != cache_.get()) return;
  const TxPtr& t = source_.GetTransaction();
  auto key =
      DecodedBlockCacheKeyFor(ref_.get(), obj.get(), t ? t->GetTransformer().get() : nullptr);
  if (!key) return;
  if (ReadSlotPtr slot = cache->readSlot(*key)) link_->slot.store(std::move(slot));
}

}  // namespace db::block
