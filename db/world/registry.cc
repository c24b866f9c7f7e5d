#include "db/world/registry.h"

#include <cstdio>
#include <cstdlib>

namespace db::world {

namespace errors = base::errors;

Error ErrTypeDeclaredTwice(std::string_view id) {
  return errors::Errorf("world: type id declared twice: {}", id);
}

Error ErrNotAnOperation(std::string_view id) {
  return errors::Errorf("type id {} is not an operation", id);
}

Error Schema::Register(Type t) {
  if (types_.contains(t.id)) return ErrTypeDeclaredTwice(t.id);
  std::string id = t.id;
  types_.emplace(std::move(id), std::move(t));
  return nullptr;
}

Result<OperationPtr> Schema::LookupOp(const Context&, std::string_view type_id) const {
  auto it = types_.find(type_id);
  if (it == types_.end() || !it->second.make) return OperationPtr{};
  auto v = it->second.make();
  OperationPtr op = (v && it->second.as_op) ? it->second.as_op(v) : nullptr;
  if (!op) return errors::Fail(ErrNotAnOperation(type_id));
  return op;
}

Result<std::shared_ptr<const Schema>> BuildSchema(const std::vector<std::vector<Type>>& lists) {
  auto s = std::make_shared<Schema>();
  for (const auto& list : lists) {
    for (const auto& t : list) {
      if (Error err = s->Register(t)) return errors::Fail(err);
    }
  }
  return std::shared_ptr<const Schema>(std::move(s));
}

std::shared_ptr<const Schema> NewSchema(const std::vector<std::vector<Type>>& lists) {
  auto s = BuildSchema(lists);
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().Message().c_str());
    std::abort();
  }
  return *s;
}

LookupOp SchemaLookupOp(std::shared_ptr<const Schema> schema) {
  return [schema = std::move(schema)](const Context& ctx, std::string_view id) {
    return schema->LookupOp(ctx, id);
  };
}

Result<OperationPtr> LookupOpFromSlice(const LookupOpSlice& slice, const Context& ctx,
                                       std::string_view type_id) {
  for (const auto& fn : slice) {
    if (!fn) continue;
    auto op = fn(ctx, type_id);
    if (!op) return errors::Fail(op.error());
    if (*op) return op;
  }
  return OperationPtr{};
}

LookupOp NewLookupOpFromSlice(LookupOpSlice slice) {
  return [slice = std::move(slice)](const Context& ctx, std::string_view id) {
    return LookupOpFromSlice(slice, ctx, id);
  };
}

}  // namespace db::world
