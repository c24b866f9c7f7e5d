// A pool of reusable coders shared by the tasks that call one step: a call takes an object (or
// makes one when the pool is empty), uses it alone and gives it back.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

namespace db::block::transform {

template <class T>
class Pool {
 public:
  // The most idle objects kept; more are dropped when given back.
  static constexpr size_t kMaxIdle = 64;

  explicit Pool(std::function<std::unique_ptr<T>()> make) : make_(std::move(make)) {}

  // An object that goes back to the pool when it leaves scope.
  class Lease {
   public:
    Lease(Pool* pool, std::unique_ptr<T> obj) : pool_(pool), obj_(std::move(obj)) {}
    Lease(Lease&&) = default;
    Lease& operator=(Lease&&) = delete;
    ~Lease() {
      if (obj_) pool_->Put(std::move(obj_));
    }
    T* get() const { return obj_.get(); }
    T* operator->() const { return obj_.get(); }
    T& operator*() const { return *obj_; }
    explicit operator bool() const { return obj_ != nullptr; }
    // Drops the object instead of giving it back (it is in an unknown state).
    void Discard() { obj_.reset(); }

   private:
    Pool* pool_;
    std::unique_ptr<T> obj_;
  };

  // The object is null only when making one failed.
  Lease Get() {
    {
      std::lock_guard lock(mu_);
      if (!idle_.empty()) {
        auto obj = std::move(idle_.back());
        idle_.pop_back();
        return Lease(this, std::move(obj));
      }
    }
    return Lease(this, make_());
  }

 private:
  void Put(std::unique_ptr<T> obj) {
    std::lock_guard lock(mu_);
    if (idle_.size() < kMaxIdle) idle_.push_back(std::move(obj));
  }

  std::function<std::unique_ptr<T>()> make_;
  std::mutex mu_;
  std::vector<std::unique_ptr<T>> idle_;
};

}  // namespace db::block::transform
