#include "db/block/readclass/readclass.h"

#include <memory>

namespace db::block::readclass {

namespace ctxns = base::context;

namespace {

struct ReadDemand {
  ReadClass cls = kReadClassForeground;
  base::wait::WaitCh raised;  // null: none
  std::shared_ptr<Demand> demand;
};

const ctxns::Key<ReadDemand> kReadDemandKey("db/block.read-demand");

}  // namespace

void Demand::Raise(ReadClass c) {
  bcast_.HoldLock([&](auto broadcast, auto) {
    if (c < class_) {
      class_ = c;
      broadcast();
    }
  });
}

std::pair<ReadClass, base::wait::WaitCh> Demand::State() {
  std::pair<ReadClass, base::wait::WaitCh> out;
  bcast_.HoldLock([&](auto, auto wait_ch) {
    out.first = class_;
    if (class_ != 0) out.second = wait_ch();
  });
  return out;
}

Context WithReadClass(const Context& ctx, ReadClass c) {
  return ctxns::WithValue(ctx, kReadDemandKey, ReadDemand{c, {}, nullptr});
}

Context WithBackground(const Context& ctx) { return WithReadClass(ctx, kReadClassBackground); }

Context WithRaise(const Context& ctx, base::wait::WaitCh raised) {
  return ctxns::WithValue(ctx, kReadDemandKey,
                          ReadDemand{ReadClassOf(ctx), std::move(raised), nullptr});
}

ReadClass ReadClassOf(const Context& ctx) {
  const ReadDemand* d = ctx.Value(kReadDemandKey);
  if (!d) return kReadClassForeground;
  if (d->demand) return d->demand->State().first;
  if (d->cls <= kReadClassForeground) return d->cls;
  if (!d->raised.IsNull() && d->raised.Closed()) return kReadClassForeground;
  return d->cls;
}

}  // namespace db::block::readclass
