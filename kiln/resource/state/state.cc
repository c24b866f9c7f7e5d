#include "kiln/resource/state/state.h"

#include "db/kvtx/runner.h"
#include "db/volume/volume.h"

namespace kiln::resource::state {

namespace errors = base::errors;
namespace rs = ::resource::state;
using util::broadcast::BroadcastFn;
using util::broadcast::WaitChFn;

namespace {

class StateTooLargeError final : public errors::ErrorValue {
 public:
  StateTooLargeError(size_t size, size_t limit) : size_(size), limit_(limit) {}
  std::string Message() const override {
    return "state document too large: " + std::to_string(size_) + " bytes, at most " +
           std::to_string(limit_);
  }

 private:
  size_t size_, limit_;
};

}  // namespace

bool IsStateTooLarge(const Error& err) { return errors::As<StateTooLargeError>(err); }

std::string StateAtomKey(const std::string& plugin_id, const std::string& store_id) {
  if (plugin_id.empty()) return "state/" + store_id;
  return "p/" + plugin_id + "/state/" + store_id;
}

Result<AtomState> ObjectStoreStateAtom::Get(const Context& ctx) {
  std::string doc;
  Error err = db::kvtx::RunTransaction(ctx, *obj_store_, false,
                                       [&](const Context& c, db::kvtx::Tx& tx) -> Error {
                                         auto got = tx.Get(c, obj_key_);
                                         if (!got) return got.error();
                                         doc = *got ? std::move(**got) : std::string("{}");
                                         return nullptr;
                                       });
  const uint64_t seq = seqno_.load();
  if (err) return errors::Fail(err);
  return AtomState{std::move(doc), seq};
}

Result<uint64_t> ObjectStoreStateAtom::Set(const Context& ctx, const std::string& doc) {
  Error err = db::kvtx::RunTransaction(
      ctx, *obj_store_, true,
      [&](const Context& c, db::kvtx::Tx& tx) { return tx.Set(c, obj_key_, doc); });
  if (err) return errors::Fail(err);
  uint64_t next = 0;
  bcast_.HoldLock([&](BroadcastFn wake, WaitChFn) {
    next = seqno_.fetch_add(1) + 1;
    wake();
  });
  return next;
}

Result<uint64_t> ObjectStoreStateAtom::WaitSeqno(const Context& ctx, uint64_t want) {
  for (;;) {
    uint64_t seq = 0;
    base::wait::WaitCh ch;
    bcast_.HoldLock([&](BroadcastFn, WaitChFn wait_ch) {
      seq = seqno_.load();
      if (seq < want) ch = wait_ch();
    });
    if (seq >= want) return seq;
    if (base::wait::Select({ch.OnClosed(), ctx.OnDone()}) == 1) return errors::Fail(ctx.Err());
  }
}

Result<std::shared_ptr<StateAtomStore>> StateAtomManager::GetOrCreateStore(
    const Context& ctx, const std::string& store_id) {
  std::lock_guard lock(mtx_);
  if (auto it = stores_.find(store_id); it != stores_.end()) return it->second;
  if (!obj_store_) {
    auto built =
        db::volume::ExBuildObjectStoreAPI(ctx, *b_, false, object_store_id_, volume_id_, nullptr);
    if (!built) return errors::Fail(built.error());
    if (!built->handle) {
      if (built->reference) built->reference->Release();
      return errors::Fail(base::context::Canceled());
    }
    obj_store_ = built->handle->GetObjectStore();
    release_obj_store_ = [ref = built->reference] {
      if (ref) ref->Release();
    };
  }
  auto atom = std::make_shared<ObjectStoreStateAtom>(store_id, obj_store_,
                                                     StateAtomKey(plugin_id_, store_id));
  stores_[store_id] = atom;
  return std::shared_ptr<StateAtomStore>(atom);
}

void StateAtomManager::Release() {
  std::function<void()> rel;
  {
    std::lock_guard lock(mtx_);
    rel = std::exchange(release_obj_store_, nullptr);
  }
  if (rel) rel();
}

std::shared_ptr<StateAtomResource> NewStateAtomResource(std::shared_ptr<StateAtomStore> store,
                                                        StateAtomOptions opts) {
  return std::make_shared<StateAtomResource>(std::move(store), opts);
}

std::shared_ptr<rpc::vrpc::Invoker> StateAtomResource::GetMux() {
  return mux_.Get([this] {
    auto mux = rpc::vrpc::NewMux();
    mux->Register(std::make_shared<rs::VRPCStateAtomResourceServiceHandler>(
        shared_from_this(), "resource.state.StateAtomResourceService"));
    return std::shared_ptr<rpc::vrpc::Invoker>(mux);
  });
}

Result<rs::GetStateResponse> StateAtomResource::GetState(const Context& ctx,
                                                         const rs::GetStateRequest&) {
  auto got = store_->Get(ctx);
  if (!got) return errors::Fail(got.error());
  rs::GetStateResponse out;
  out.state_json = std::move(got->doc);
  out.seqno = got->seqno;
  return out;
}

Result<rs::SetStateResponse> StateAtomResource::SetState(const Context& ctx,
                                                         const rs::SetStateRequest& in) {
  if (in.state_json.size() > opts_.max_state_size) {
    return errors::Fail(
        errors::Make<StateTooLargeError>(in.state_json.size(), opts_.max_state_size));
  }
  auto seq = store_->Set(ctx, in.state_json);
  if (!seq) return errors::Fail(seq.error());
  rs::SetStateResponse out;
  out.seqno = *seq;
  return out;
}

Error StateAtomResource::WatchState(
    const rs::WatchStateRequest&,
    const std::shared_ptr<rs::VRPCStateAtomResourceService_WatchStateStream>& strm) {
  const Context& ctx = strm->Context();
  for (;;) {
    auto got = store_->Get(ctx);
    if (!got) return got.error();
    rs::WatchStateResponse msg;
    msg.state_json = std::move(got->doc);
    msg.seqno = got->seqno;
    if (Error err = strm->Send(msg)) return err;
    auto next = store_->WaitSeqno(ctx, got->seqno + 1);
    if (!next) return next.error();
  }
}

}  // namespace kiln::resource::state
