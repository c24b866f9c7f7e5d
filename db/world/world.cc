#include "db/world/world.h"

namespace db::world {

namespace errors = base::errors;
namespace context = base::context;

#define OST_WORLD_SENTINEL(fn, text)          \
  const Error& fn() {                         \
    static const Error e = errors::New(text); \
    return e;                                 \
  }

OST_WORLD_SENTINEL(ErrReadOnly, "transaction is read-only")
OST_WORLD_SENTINEL(ErrDiscarded, "transaction has already been discarded or committed")
OST_WORLD_SENTINEL(ErrObjectNotFound, "object not found")
OST_WORLD_SENTINEL(ErrObjectExists, "object already exists")
OST_WORLD_SENTINEL(ErrEmptyObjectKey, "object key cannot be empty")
OST_WORLD_SENTINEL(ErrEmptyOp, "operation type id and body cannot be empty")

#undef OST_WORLD_SENTINEL

void ReleaseObjectState(ObjectState* os) {
  if (auto* r = dynamic_cast<ReleasableObjectState*>(os)) r->Release();
}

namespace {
const context::Key<std::string> kOperationPersonKey("world-operation-person");
const context::Key<bool> kOperationOwnerKey("world-operation-owner");
}  // namespace

Context WithOperationPerson(const Context& ctx, std::string person_id) {
  return context::WithValue(ctx, kOperationPersonKey, std::move(person_id));
}

Context WithOperationOwner(const Context& ctx, bool owner) {
  return context::WithValue(ctx, kOperationOwnerKey, owner);
}

std::optional<std::string> OperationPerson(const Context& ctx) {
  if (const auto* v = ctx.Value(kOperationPersonKey)) return *v;
  return std::nullopt;
}

std::optional<bool> OperationOwner(const Context& ctx) {
  if (const auto* v = ctx.Value(kOperationOwnerKey)) return *v;
  return std::nullopt;
}

}  // namespace db::world
