// The operation registry: operation type ids mapped to constructors of empty operations, and the
// lookups built from registries.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/world/world.h"

namespace db::world {

// Builds a new, empty operation for a type id, ready for UnmarshalVT. A lookup that does not know
// the id gives no operation and no error; only a real failure is an error.
using LookupOp = std::function<Result<OperationPtr>(const Context& ctx, std::string_view type_id)>;

// One registrable type: its id and a constructor of an empty value (untyped).
struct Type {
  std::string id;
  std::function<std::shared_ptr<void>()> make;
  // Set by MakeType: the value as an Operation when it is one.
  std::function<OperationPtr(const std::shared_ptr<void>&)> as_op;
};

// A type whose values are T; as_op answers whether T is an Operation.
template <class T>
Type MakeType(std::string id) {
  Type t;
  t.id = std::move(id);
  t.make = [] { return std::static_pointer_cast<void>(std::make_shared<T>()); };
  t.as_op = [](const std::shared_ptr<void>& v) -> OperationPtr {
    if constexpr (std::is_base_of_v<Operation, T>) {
      return std::static_pointer_cast<T>(v);
    } else {
      return nullptr;
    }
  };
  return t;
}

// "world: type id declared twice: <id>".
Error ErrTypeDeclaredTwice(std::string_view id);
// "type id <id> is not an operation".
Error ErrNotAnOperation(std::string_view id);

// Type id to constructor. Filled once, then only read (no lock needed).
class Schema {
 public:
  // Adds the type; a type id that is already present is refused with ErrTypeDeclaredTwice and
  // changes nothing.
  Error Register(Type t);
  // A new empty operation of the id; none for an unknown id.
  Result<OperationPtr> LookupOp(const Context& ctx, std::string_view type_id) const;
  size_t size() const { return types_.size(); }

 private:
  std::map<std::string, Type, std::less<>> types_;
};

// Builds a schema from lists of types, in order. A duplicate id is a programming error of the
// registering packages: the process stops with "world: type id declared twice: <id>". Code that
// registers at run time uses BuildSchema or Schema::Register, which return the error.
std::shared_ptr<const Schema> NewSchema(const std::vector<std::vector<Type>>& lists);
Result<std::shared_ptr<const Schema>> BuildSchema(const std::vector<std::vector<Type>>& lists);

// The schema's lookup as a function value.
LookupOp SchemaLookupOp(std::shared_ptr<const Schema> schema);

// Asks each present lookup in order: the first error ends the walk; the first operation found is
// the answer; none answering gives no operation and no error.
using LookupOpSlice = std::vector<LookupOp>;
Result<OperationPtr> LookupOpFromSlice(const LookupOpSlice& slice, const Context& ctx,
                                       std::string_view type_id);
LookupOp NewLookupOpFromSlice(LookupOpSlice slice);

}  // namespace db::world
