// The directives the volume controller answers for its volume.
#include <chrono>

#include "db/block/store/store.h"
#include "db/volume/controller/bucket.h"
#include "db/volume/controller/controller.h"
#include "proto/wkt/timestamp.pb.h"

namespace db::volume::controller {

namespace errors = base::errors;
namespace directive = bus::directive;
using directive::ResolverHandlerPtr;
using directive::ResolverPtr;

bool CheckListBucketsMatchesVolume(const ListBuckets& dir, std::string_view volume_id,
                                   std::span<const std::string> aliases) {
  return bucket::CheckVolumeIDsMatch(dir.ListBucketsVolumeIDRe(), dir.ListBucketsVolumeIDList(),
                                     volume_id, aliases);
}

namespace {

// The store id of BuildBucketAPI must name the volume; an empty one names none.
bool StoreIDMatches(std::string_view id, std::string_view volume_id,
                    std::span<const std::string> aliases) {
  return !id.empty() && CheckIDMatchesAliases(id, volume_id, aliases);
}

proto::runtime::Owned<proto::wkt::Timestamp> Now() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                std::chrono::system_clock::now().time_since_epoch())
                .count();
  proto::runtime::Owned<proto::wkt::Timestamp> ts;
  ts.emplace().seconds = ns / 1000000000;
  ts->nanos = static_cast<int32_t>(ns % 1000000000);
  return ts;
}

// The base of every resolver: the controller and the directive it answers.
template <class D>
class ResolverBase : public directive::Resolver {
 public:
  ResolverBase(ControllerPtr c, std::shared_ptr<const D> dir)
      : c_(std::move(c)), dir_(std::move(dir)) {}

 protected:
  const ControllerPtr c_;
  const std::shared_ptr<const D> dir_;
};

// Answers a lookup with the volume of each run, withdrawing it when that run ends.
template <class D>
class FollowResolver : public ResolverBase<D> {
 public:
  using Match = std::function<bool(const D&, const Volume&, std::span<const std::string>)>;
  using MakeValue = std::function<directive::Value(const VolumePtr&)>;
  FollowResolver(ControllerPtr c, std::shared_ptr<const D> dir, Match match, MakeValue make)
      : ResolverBase<D>(std::move(c), std::move(dir)),
        match_(std::move(match)),
        make_(std::move(make)) {}

  Error Resolve(const Context& ctx, const ResolverHandlerPtr& h) override {
    return this->c_->FollowVolume(ctx, [&](const VolumePtr& vol, const Context& run) -> Error {
      if (!match_(*this->dir_, *vol, this->c_->config().volume_id_alias)) return nullptr;
      h->AddValue(make_(vol));
      h->MarkIdle(true);
      base::wait::Select({run.OnDone(), ctx.OnDone()});
      h->ClearValues();
      h->MarkIdle(false);
      return nullptr;
    });
  }

 private:
  const Match match_;
  const MakeValue make_;
};

class ApplyBucketConfigResolver final : public ResolverBase<bucket::ApplyBucketConfig> {
 public:
  using ResolverBase::ResolverBase;

  Error Resolve(const Context& ctx, const ResolverHandlerPtr& h) override {
    auto vol = c_->GetVolume(ctx);
    if (!vol) return vol.error();
    const std::string volume_id = (*vol)->GetID();
    if (!bucket::CheckApplyBucketConfigMatchesVolume(*dir_, volume_id,
                                                     c_->config().volume_id_alias)) {
      return nullptr;
    }
    std::lock_guard lk(mu_);
    if (applied_) return nullptr;
    auto ts = Now();
    const bucket::Config* conf = dir_->ApplyBucketConfigBucketConf();
    Result<bucket::store::AppliedConfig> got =
        conf ? (*vol)->ApplyBucketConfig(ctx, *conf) : errors::Fail(bucket::ErrBucketConfigEmpty);
    if (!got) {
      if (errors::Is(got.error(), base::context::Canceled())) return got.error();
      applied_ = true;
      auto res = std::make_shared<bucket::ApplyBucketConfigResult>();
      res->volume_id = volume_id;
      res->bucket_id = conf ? conf->id : std::string();
      res->timestamp = std::move(ts);
      res->error = got.error().Message();
      h->AddValue(directive::MakeValue(std::move(*res)));
      return nullptr;
    }
    std::optional<bucket::Config> current = std::move(got->current);
    std::optional<bucket::Config> previous = std::move(got->previous);
    if (!got->updated) {
      // Nothing was replaced: the stored configuration is reported, without an old one.
      if (!current || current->id.empty()) {
        if (!previous) return nullptr;
        current = std::move(previous);
      }
      previous.reset();
    }
    applied_ = true;
    if (got->updated) {
      c_->logger()
          .WithField("bucket-id", conf->id)
          .WithField("volume-id", volume_id)
          .WithField("prev-bucket-rev", previous ? previous->rev : 0)
          .WithField("bucket-rev", current ? current->rev : 0)
          .Debug("updated bucket config");
      c_->RestartBucketHandle(conf->id, current);
    }
    auto res = std::make_shared<bucket::ApplyBucketConfigResult>();
    res->volume_id = volume_id;
    res->bucket_id = current ? current->id : std::string();
    if (current) res->bucket_conf = std::move(*current);
    if (previous) res->old_bucket_conf = std::move(*previous);
    res->timestamp = std::move(ts);
    res->updated = got->updated;
    h->AddValue(directive::MakeValue(std::move(*res)));
    return nullptr;
  }

 private:
  std::mutex mu_;
  bool applied_ = false;
};

class BuildBucketAPIResolver final : public ResolverBase<bucket::BuildBucketAPI> {
 public:
  using ResolverBase::ResolverBase;

  Error Resolve(const Context& ctx, const ResolverHandlerPtr& h) override {
    h->ClearValues();
    auto vol = c_->GetVolume(ctx);
    if (!vol) return vol.error();
    if (!StoreIDMatches(dir_->BuildBucketAPIStoreID(), (*vol)->GetID(),
                        c_->config().volume_id_alias)) {
      return nullptr;
    }
    auto [ref, tracker] = c_->AddBucketRef(dir_->BuildBucketAPIBucketID());
    BucketHandlePtr prev;
    for (;;) {
      auto next = tracker->handle().WaitValueChange(ctx, prev);
      if (!next) {
        ref->Release();
        return next.error();
      }
      prev = *next;
      h->ClearValues();
      if (prev) {
        h->AddValue(
            directive::MakeValue(std::static_pointer_cast<const bucket::BucketHandle>(prev)));
        h->MarkIdle(true);
      }
    }
  }
};

class ListBucketsResolver final : public ResolverBase<ListBuckets> {
 public:
  using ResolverBase::ResolverBase;

  Error Resolve(const Context& ctx, const ResolverHandlerPtr& h) override {
    auto vol = c_->GetVolume(ctx);
    if (!vol) return vol.error();
    if (!CheckListBucketsMatchesVolume(*dir_, (*vol)->GetID(), c_->config().volume_id_alias)) {
      return nullptr;
    }
    std::vector<bucket::BucketInfo> infos;
    if (dir_->ListBucketsBucketId().empty()) {
      auto all = (*vol)->ListBucketInfo(ctx, nullptr);
      if (!all) return all.error();
      infos = std::move(*all);
    } else {
      auto one = (*vol)->GetBucketInfo(ctx, dir_->ListBucketsBucketId());
      if (!one) return one.error();
      if (*one) infos.push_back(std::move(**one));
    }
    bus::controller::Info ci = c_->GetControllerInfo();
    for (auto& info : infos) {
      auto vi = NewVolumeInfo(ctx, &ci, **vol);
      if (!vi) return vi.error();
      auto out = std::make_shared<VolumeBucketInfo>();
      out->bucket_info = std::move(info);
      out->volume_info = std::move(*vi);
      h->AddValue(directive::MakeValue(std::move(*out)));
    }
    return nullptr;
  }
};

class ObjectStoreHandleImpl final : public ObjectStoreHandle {
 public:
  ObjectStoreHandleImpl(VolumePtr v, std::string id, std::shared_ptr<object::ObjectStore> st)
      : v_(std::move(v)), id_(std::move(id)), st_(std::move(st)) {}
  const std::string& GetID() const override { return id_; }
  const std::shared_ptr<object::ObjectStore>& GetObjectStore() const override { return st_; }
  const VolumePtr& GetVolume() const override { return v_; }
  std::string GetVolumeId() const override { return v_->GetID(); }

 private:
  const VolumePtr v_;
  const std::string id_;
  const std::shared_ptr<object::ObjectStore> st_;
};

class BuildObjectStoreAPIResolver final : public ResolverBase<BuildObjectStoreAPI> {
 public:
  using ResolverBase::ResolverBase;

  Error Resolve(const Context& ctx, const ResolverHandlerPtr& h) override {
    const std::string& id = dir_->BuildObjectStoreAPIStoreID();
    return c_->FollowVolume(ctx, [&](const VolumePtr& vol, const Context& run) -> Error {
      if (!CheckIDMatchesAliases(dir_->BuildObjectStoreAPIVolumeID(), vol->GetID(),
                                 c_->config().volume_id_alias)) {
        return nullptr;
      }
      // The store is opened again whenever the volume reports it unusable.
      for (;;) {
        base::wait::WaitCh released = base::wait::WaitCh::Make();
        auto acc = vol->AccessObjectStore(ctx, id, [released] { released.Close(); });
        if (!acc) return acc.error();
        auto [vid, ok] = h->AddValue(directive::MakeValue(std::shared_ptr<const ObjectStoreHandle>(
            std::make_shared<ObjectStoreHandleImpl>(vol, id, acc->store))));
        h->MarkIdle(true);
        int which = base::wait::Select({released.OnClosed(), run.OnDone(), ctx.OnDone()});
        if (ok) h->RemoveValue(vid);
        if (acc->release) acc->release();
        h->MarkIdle(false);
        if (which != 0) return nullptr;
      }
    });
  }
};

}  // namespace

Error Controller::FollowVolume(const Context& ctx,
                               const std::function<Error(const VolumePtr&, const Context&)>& body) {
  PublishedPtr last;
  while (!ctx.IsDone()) {
    if (Error t = GetTerminal()) return t;
    TerminalWatch watch(*this, ctx);
    auto got = volume_.WaitValueWithValidator(
        ctx, [&](const PublishedPtr& p) { return std::pair<bool, Error>(p && p != last, nullptr); },
        watch.errs());
    if (!got) return got.error();
    last = *got;
    if (Error e = body(last->vol, last->ctx)) return e;
    // A body that did not wait for the run's end declined this volume: the resolver is done.
    if (!last->ctx.IsDone() && !ctx.IsDone()) return nullptr;
  }
  return ctx.Err();
}

std::pair<std::shared_ptr<Controller::Trackers::Ref>, std::shared_ptr<BucketHandleTracker>>
Controller::AddBucketRef(const std::string& bucket_id) {
  auto [ref, tracker, existed] = trackers_->AddKeyRef(bucket_id);
  return {std::move(ref), std::move(tracker)};
}

Result<std::vector<ResolverPtr>> Controller::HandleDirective(const Context&,
                                                             const directive::InstancePtr& inst) {
  const directive::DirectivePtr& d = inst->GetDirective();
  PublishedPtr pub = volume_.GetValue();
  const VolumePtr vol = pub ? pub->vol : nullptr;
  const auto& aliases = conf_->volume_id_alias;
  auto self = shared_from_this();
  std::vector<ResolverPtr> out;

  if (auto lv = std::dynamic_pointer_cast<const LookupVolume>(d)) {
    if (vol && !CheckLookupMatchesVolume(*lv, *vol, aliases)) return out;
    out.push_back(std::make_shared<FollowResolver<LookupVolume>>(
        self, lv,
        [](const LookupVolume& dir, const Volume& v, std::span<const std::string> a) {
          return CheckLookupMatchesVolume(dir, v, a);
        },
        [](const VolumePtr& v) { return directive::MakeValue(v); }));
  } else if (auto lb = std::dynamic_pointer_cast<const block::store::LookupBlockStore>(d)) {
    if (conf_->disable_lookup_block_store) return out;
    if (vol && !CheckLookupBlockStoreMatchesVolume(*lb, *vol, aliases)) return out;
    out.push_back(std::make_shared<FollowResolver<block::store::LookupBlockStore>>(
        self, lb,
        [](const block::store::LookupBlockStore& dir, const Volume& v,
           std::span<const std::string> a) {
          return CheckLookupBlockStoreMatchesVolume(dir, v, a);
        },
        [](const VolumePtr& v) {
          return directive::MakeValue(block::store::NewStore(v->GetID(), v));
        }));
  } else if (auto ab = std::dynamic_pointer_cast<const bucket::ApplyBucketConfig>(d)) {
    if (vol && !bucket::CheckApplyBucketConfigMatchesVolume(*ab, vol->GetID(), aliases)) {
      return out;
    }
    out.push_back(std::make_shared<ApplyBucketConfigResolver>(self, ab));
  } else if (auto bb = std::dynamic_pointer_cast<const bucket::BuildBucketAPI>(d)) {
    if (vol && !StoreIDMatches(bb->BuildBucketAPIStoreID(), vol->GetID(), aliases)) return out;
    out.push_back(std::make_shared<BuildBucketAPIResolver>(self, bb));
  } else if (auto lbk = std::dynamic_pointer_cast<const ListBuckets>(d)) {
    if (vol && !CheckListBucketsMatchesVolume(*lbk, vol->GetID(), aliases)) return out;
    out.push_back(std::make_shared<ListBucketsResolver>(self, lbk));
  } else if (auto os = std::dynamic_pointer_cast<const BuildObjectStoreAPI>(d)) {
    if (vol && !CheckIDMatchesAliases(os->BuildObjectStoreAPIVolumeID(), vol->GetID(), aliases)) {
      return out;
    }
    out.push_back(std::make_shared<BuildObjectStoreAPIResolver>(self, os));
  }
  return out;
}

}  // namespace db::volume::controller
