#include "db/world/mock/mock.h"

#include "db/block/cursor.h"
#include "db/block/mock/mock.h"
#include "db/world/access.h"

namespace db::world::mock {

namespace errors = base::errors;

const Error& ErrEmptyNextMsg() {
  static const Error e = errors::New("next_msg field cannot be empty");
  return e;
}

OpOutcome ObjectOp::ApplyWorldOp(const Context&, const Logger&, WorldState&, const PeerID&) {
  return {false, ErrUnhandledOp()};
}

OpOutcome ObjectOp::ApplyWorldObjectOp(const Context& ctx, const Logger&, ObjectState& os,
                                       const PeerID&) {
  const std::string msg = rec.next_msg;
  auto got = AccessObjectState(ctx, &os, true, [&](block::Cursor& c) -> Error {
    auto ex = block::mock::UnmarshalExample(ctx, c);
    if (!ex) return ex.error();
    auto next = std::make_shared<block::mock::ExampleBlock>();
    if (*ex) next->rec = (*ex)->rec;
    next->rec.msg = msg;
    c.SetBlock(next, true);
    return nullptr;
  });
  return {true, got.err};
}

Error ObjectOp::Validate() const { return rec.next_msg.empty() ? ErrEmptyNextMsg() : nullptr; }

OpOutcome WorldOp::ApplyWorldOp(const Context& ctx, const Logger& le, WorldState& ws,
                                const PeerID& sender) {
  auto os = MustGetObject(ctx, ws, rec.object_key);
  if (!os) return {false, os.error()};
  ObjectOp inner;
  inner.rec.next_msg = rec.next_msg;
  OpOutcome out = inner.ApplyWorldObjectOp(ctx, le, **os, sender);
  ReleaseObjectState(os->get());
  return out;
}

Error WorldOp::Validate() const { return rec.next_msg.empty() ? ErrEmptyNextMsg() : nullptr; }

std::vector<Type> Types() {
  return {MakeType<ObjectOp>(std::string(kMockObjectOpID)),
          MakeType<WorldOp>(std::string(kMockWorldOpID))};
}

Result<OperationPtr> LookupMockOp(const Context& ctx, std::string_view type_id) {
  static const std::shared_ptr<const Schema> schema = NewSchema({Types()});
  return schema->LookupOp(ctx, type_id);
}

}  // namespace db::world::mock
