#include "db/coord/q9db/q9db.h"

#include <mutex>

#include "base/task/task.h"
#include "db/q9db/lease.h"
#include "util/broadcast/broadcast.h"

namespace db::coord::q9db {

namespace errors = base::errors;
using db::q9db::DB;
using errors::Fail;

std::string LeaseName(const Scope& scope) {
  std::string n = "coord";
  for (const std::string* part : {&scope.volume_id, &scope.object_store_id, &scope.key}) {
    n.push_back('\0');
    n += *part;
  }
  return n;
}

namespace {

// A write lease over the in-process lease and the database lease.
class Lease final : public WriteLease {
 public:
  Lease(DB* db, Scope scope, LeasePtr inner, std::shared_ptr<db::q9db::Lease> held)
      : db_(db), scope_(std::move(scope)), inner_(std::move(inner)), held_(std::move(held)) {}
  ~Lease() override { Release(base::context::Background()); }

  const base::wait::WaitCh& Done() const override { return inner_->Done(); }
  Error Err() const override { return inner_->Err(); }

  Result<coord::Snapshot> Refresh(const Context& ctx) override {
    auto s = inner_->Refresh(ctx);
    if (!s) return s;
    if (Error e = db_->Refresh(ctx)) return Fail(e);
    s->generation = db_->Seq();
    return s;
  }

  Result<coord::Snapshot> Publish(const Context& ctx, const Event& event) override {
    if (!scope_.key.empty()) return Fail(ErrUnsupported());
    uint64_t seq = db_->Seq();
    Event ev = event;
    ev.generation = seq;
    auto s = inner_->Publish(ctx, ev);
    if (!s) return s;
    s->generation = seq;
    return s;
  }

  Error Release(const Context&) override {
    std::lock_guard l(mtx_);
    if (!released_) {
      released_ = true;
      release_err_ = errors::Join({held_->Release(), inner_->Release(base::context::Background())});
    }
    return release_err_;
  }

 private:
  DB* db_;
  Scope scope_;
  LeasePtr inner_;
  std::shared_ptr<db::q9db::Lease> held_;
  std::mutex mtx_;
  bool released_ = false;
  Error release_err_;
};

// A watch that forwards the in-process events with the database's generations and adds an
// event for every commit the database publishes.
class DBWatch final : public coord::Watch, public std::enable_shared_from_this<DBWatch> {
 public:
  DBWatch(WatchPtr inner, base::context::CancelFunc cancel)
      : inner_(std::move(inner)), cancel_(std::move(cancel)) {}

  void Start(DB* db, Context ctx, Scope scope, uint64_t since) {
    auto self = shared_from_this();
    auto fwd = base::wait::WaitCh::Make();
    auto commits = base::wait::WaitCh::Make();
    base::task::Start([self, db, ctx, fwd] {
      for (;;) {
        auto ev = self->inner_->Events().Recv(ctx);
        if (!ev || !*ev) break;
        Event e = std::move(**ev);
        e.generation = db->Seq();
        if (self->events_.Send(ctx, std::move(e))) break;
      }
      fwd.Close();
    });
    base::task::Start([self, db, ctx, scope, since, commits] {
      uint64_t last = since;
      for (;;) {
        base::wait::WaitCh ch;
        bool stop = false;
        db->bcast().HoldLock([&](auto, auto get) {
          if (db->closed()) {
            stop = true;
          } else if (db->Seq() < last + 1) {
            ch = get();
          }
        });
        if (stop) break;
        if (!ch.IsNull()) {
          if (util::broadcast::WaitAny(ctx, {ch})) break;
          continue;
        }
        last = db->Seq();
        Event e;
        e.volume_id = scope.volume_id;
        e.object_store_id = scope.object_store_id;
        e.generation = last;
        if (self->events_.Send(ctx, std::move(e))) break;
      }
      commits.Close();
    });
    base::task::Start([self, fwd, commits] {
      fwd.Wait();
      commits.Wait();
      self->events_.Close();
      self->done_.Close();
    });
  }

  Error Close() override {
    std::call_once(once_, [&] {
      cancel_();
      err_ = inner_->Close();
      done_.Wait();
    });
    return err_;
  }

  const base::chan::Chan<Event>& Events() const override { return events_; }

 private:
  WatchPtr inner_;
  base::context::CancelFunc cancel_;
  base::chan::Chan<Event> events_ = base::chan::Chan<Event>::Make(16);
  base::wait::WaitCh done_ = base::wait::WaitCh::Make();
  std::once_flag once_;
  Error err_;
};

}  // namespace

Result<coord::Capability> Coordinator::Capability(const Context& ctx, const Scope& scope) {
  if (Error e = ctx.Err()) return Fail(e);
  coord::Capability c;
  c.supported = true;
  c.backend = kBackendQ9db;
  c.volume_id = scope.volume_id;
  c.object_store_id = scope.object_store_id;
  c.generation = db_->Seq();
  c.generations = scope.key.empty();
  return c;
}

Result<coord::Snapshot> Coordinator::Snapshot(const Context& ctx, const Scope& scope) {
  auto s = inner_->Snapshot(ctx, scope);
  if (s && scope.key.empty()) s->generation = db_->Seq();
  return s;
}

Result<LeasePtr> Coordinator::TryAcquireWriteLease(const Context& ctx, const Scope& scope) {
  auto in = inner_->TryAcquireWriteLease(ctx, scope);
  if (!in || !*in) return in;
  auto held = db_->TryLease(LeaseName(scope));
  if (!held || !held->second) {
    (*in)->Release(base::context::Background());
    if (!held) return Fail(held.error());
    return LeasePtr();
  }
  return LeasePtr(std::make_shared<Lease>(db_, scope, *in, held->first));
}

Result<LeasePtr> Coordinator::WaitAcquireWriteLease(const Context& ctx, const Scope& scope) {
  auto in = inner_->WaitAcquireWriteLease(ctx, scope);
  if (!in) return in;
  auto held = db_->WaitLease(ctx, LeaseName(scope));
  if (!held) {
    (*in)->Release(base::context::Background());
    return Fail(held.error());
  }
  return LeasePtr(std::make_shared<Lease>(db_, scope, *in, *held));
}

Result<WatchPtr> Coordinator::Watch(const Context& ctx, const Scope& scope, uint64_t since) {
  auto in = inner_->Watch(ctx, scope, since);
  if (!in) return in;
  auto [wctx, cancel] = base::context::WithCancel(ctx);
  auto w = std::make_shared<DBWatch>(*in, cancel);
  w->Start(db_, wctx, scope, since);
  return WatchPtr(w);
}

}  // namespace db::coord::q9db
