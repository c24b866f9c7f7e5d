#include "db/world/batch.h"
#include "db/world/typed.h"

#include <fmt/format.h>

#include "db/block/cursor.h"
#include "db/world/access.h"

namespace db::world {

namespace errors = base::errors;

std::string ObjectBodyTooLargeError::Message() const {
  return fmt::format("object body \"{}\" encoded size {} exceeds page budget {}", key, encoded_size,
                     byte_budget);
}

namespace {

int64_t VarintLen(uint64_t x) {
  int64_t n = 1;
  while (x >= 128) {
    x >>= 7;
    n++;
  }
  return n;
}

}  // namespace

int64_t ObjectBodyEncodedSize(const ObjectBody* b) {
  if (!b) return 0;
  int64_t n = 0;
  if (!b->object_key.empty()) {
    n += 1 + VarintLen(b->object_key.size()) + static_cast<int64_t>(b->object_key.size());
  }
  if (b->body && !b->body->empty()) {
    n += 1 + VarintLen(b->body->size()) + static_cast<int64_t>(b->body->size());
  }
  if (b->exists) n += 2;
  if (b->rev) n += 1 + VarintLen(b->rev);
  if (b->mod_seqno) n += 1 + VarintLen(b->mod_seqno);
  return n + VarintLen(n) + 1;
}

Result<ObjectBody> LookupObjectBodyEntry(const Context& ctx, WorldState& ws, std::string_view key) {
  ObjectBody out;
  out.object_key = std::string(key);
  auto os = ws.GetObject(ctx, key);
  if (!os) return errors::Fail(os.error());
  if (!*os) return out;
  struct Releaser {
    ObjectState* os;
    ~Releaser() { ReleaseObjectState(os); }
  } releaser{os->get()};
  auto rr = (*os)->GetRootRef(ctx);
  if (!rr) return errors::Fail(rr.error());
  out.rev = rr->rev;
  out.exists = true;
  auto mod = GetObjectModSeqno(ctx, **os);
  if (!mod) return errors::Fail(mod.error());
  out.mod_seqno = *mod;
  ObjectState* state = os->get();
  AccessFunc access = [state](const Context& c, const ObjectRef* r, const AccessFn& f) {
    return state->AccessWorldState(c, r, f);
  };
  auto got = AccessObject(ctx, access, rr->ref.get(), [&](block::Cursor& c) -> Error {
    auto fetched = c.FetchWithKeep(ctx);
    if (!fetched) return fetched.error();
    if (fetched->first) {
      out.body = std::move(*fetched->first);
      out.keep = std::move(fetched->second);
    }
    return nullptr;
  });
  if (got.err) return errors::Fail(got.err);
  return out;
}

Result<std::vector<ObjectBody>> GetObjectBodiesBatch(const Context& ctx, WorldState& ws,
                                                     const std::vector<std::string>& keys) {
  if (keys.empty()) return std::vector<ObjectBody>{};
  if (auto* b = dynamic_cast<ObjectBodyBatcher*>(&ws)) return b->GetObjectBodiesBatch(ctx, keys);
  std::vector<ObjectBody> out;
  out.reserve(keys.size());
  for (const auto& k : keys) {
    auto body = LookupObjectBodyEntry(ctx, ws, k);
    if (!body) return errors::Fail(body.error());
    out.push_back(std::move(*body));
  }
  return out;
}

Result<BodyPage> GetObjectBodiesBatchPage(const Context& ctx, WorldState& ws,
                                          const std::vector<std::string>& keys, int64_t budget) {
  if (keys.empty()) return BodyPage{};
  if (auto* b = dynamic_cast<ObjectBodyPageBatcher*>(&ws)) {
    return b->GetObjectBodiesBatchPage(ctx, keys, budget);
  }
  BodyPage page;
  int64_t total = 0;
  for (size_t i = 0; i < keys.size(); i++) {
    if (!page.bodies.empty() && total >= budget) {
      page.next = static_cast<uint32_t>(i);
      return page;
    }
    auto body = LookupObjectBodyEntry(ctx, ws, keys[i]);
    if (!body) return errors::Fail(body.error());
    const int64_t size = ObjectBodyEncodedSize(&*body);
    if (size > budget) {
      return errors::Fail(errors::Make<ObjectBodyTooLargeError>(keys[i], size, budget));
    }
    total += size;
    if (!page.bodies.empty() && total > budget) {
      page.next = static_cast<uint32_t>(i);
      return page;
    }
    page.bodies.push_back(std::move(*body));
  }
  return page;
}

Result<BodyPage> GetObjectBodiesBatchPageWithSeqno(const Context& ctx, WorldState& ws,
                                                   const std::vector<std::string>& keys,
                                                   int64_t budget) {
  if (auto* b = dynamic_cast<ObjectBodyPageSeqnoBatcher*>(&ws)) {
    return b->GetObjectBodiesBatchPageWithSeqno(ctx, keys, budget);
  }
  auto page = GetObjectBodiesBatchPage(ctx, ws, keys, budget);
  if (page) page->seqno = 0;
  return page;
}

Result<std::vector<ObjectRootRef>> GetObjectRootRefsBatch(const Context& ctx, WorldState& ws,
                                                          const std::vector<std::string>& keys) {
  if (keys.empty()) return std::vector<ObjectRootRef>{};
  if (auto* b = dynamic_cast<ObjectRootRefBatcher*>(&ws))
    return b->GetObjectRootRefsBatch(ctx, keys);
  std::vector<ObjectRootRef> out;
  for (const auto& k : keys) {
    ObjectRootRef r;
    r.object_key = k;
    auto os = ws.GetObject(ctx, k);
    if (!os) return errors::Fail(os.error());
    r.exists = *os != nullptr;
    if (*os) {
      auto rr = (*os)->GetRootRef(ctx);
      ReleaseObjectState(os->get());
      if (!rr) return errors::Fail(rr.error());
      r.root_ref = rr->ref;
      r.rev = rr->rev;
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace db::world

namespace db::world {

void KeepDecoded(const Context& ctx, const ObjectBody& body, const block::Object& record) {
  if (!body.keep) return;
  auto refs = block::ExtractBlockRefs(&record);
  if (!refs) return;
  body.keep(base::context::WithoutCancel(ctx), *refs);
}

}  // namespace db::world
