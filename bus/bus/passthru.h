// Copies the values of a watched instance into another resolver's handler.
#pragma once

#include <functional>
#include <memory>
#include <unordered_map>
#include <utility>

#include "bus/directive/directive.h"

namespace bus::bus {

// Every value of the watched instance is added to the target; its removal removes the copy; the
// disposal of the watched instance removes every copy and then calls dispose_cb. The callbacks
// arrive one at a time from the watched instance, so the mapping needs no lock.
class PassThruHandler final : public directive::ReferenceHandler {
 public:
  PassThruHandler(directive::ResolverHandlerPtr target, std::function<void()> dispose_cb)
      : target_(std::move(target)), dispose_cb_(std::move(dispose_cb)) {}

  void HandleValueAdded(const directive::InstancePtr&,
                        const directive::AttachedValuePtr& v) override {
    if (!target_) return;
    auto [id, accepted] = target_->AddValue(v->GetValue());
    if (accepted) ids_[v->GetValueID()] = id;
  }
  void HandleValueRemoved(const directive::InstancePtr&,
                          const directive::AttachedValuePtr& v) override {
    if (!target_) return;
    auto it = ids_.find(v->GetValueID());
    if (it != ids_.end()) target_->RemoveValue(it->second);
  }
  void HandleInstanceDisposed(const directive::InstancePtr&) override {
    if (target_) {
      for (const auto& [from, to] : ids_) target_->RemoveValue(to);
    }
    if (dispose_cb_) dispose_cb_();
  }

 private:
  const directive::ResolverHandlerPtr target_;
  std::unordered_map<uint32_t, uint32_t> ids_;
  const std::function<void()> dispose_cb_;
};

inline std::shared_ptr<PassThruHandler> NewPassThruHandler(directive::ResolverHandlerPtr target,
                                                           std::function<void()> dispose_cb) {
  return std::make_shared<PassThruHandler>(std::move(target), std::move(dispose_cb));
}

}  // namespace bus::bus
