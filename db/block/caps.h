// Capability queries on block objects without the cost of a failing dynamic_cast.
//
// Objects reach their capabilities through virtual bases, where dynamic_cast walks the whole
// class graph, and a query that fails (the common case: most blocks have no pre-write hook) costs
// the most. The offset of a capability inside an object depends only on the object's dynamic
// type, so As<T> asks dynamic_cast once per dynamic type and capability and afterwards adds the
// remembered offset to the object's address. Each capability has a small table of dynamic types;
// a type that finds no room in it falls back to dynamic_cast.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <type_traits>
#include <typeinfo>

namespace db::block {
namespace caps_detail {

inline constexpr std::ptrdiff_t kAbsent = PTRDIFF_MIN;
inline constexpr size_t kSlots = 64;

struct Slot {
  // Null while free; kBusy while its offset is being written.
  std::atomic<const std::type_info*> type{nullptr};
  std::ptrdiff_t offset = kAbsent;
};

struct BusyTag {};
inline const std::type_info* Busy() { return &typeid(BusyTag); }

template <class T>
struct Table {
  static inline Slot slots[kSlots];
};

}  // namespace caps_detail

// dynamic_cast<T*>(obj), remembered per dynamic type of obj. T may carry const.
template <class T, class O>
T* As(O* obj) {
  static_assert(std::is_polymorphic_v<O>);
  if (!obj) return nullptr;
  using Bytes = std::conditional_t<std::is_const_v<O>, const char, char>;
  using Void = std::conditional_t<std::is_const_v<O>, const void, void>;
  const std::type_info* type = &typeid(*obj);
  Bytes* top = static_cast<Bytes*>(dynamic_cast<Void*>(obj));
  auto& slots = caps_detail::Table<std::remove_cv_t<T>>::slots;
  size_t at = (reinterpret_cast<uintptr_t>(type) >> 4) % caps_detail::kSlots;
  for (size_t probe = 0; probe < caps_detail::kSlots; ++probe) {
    caps_detail::Slot& s = slots[(at + probe) % caps_detail::kSlots];
    const std::type_info* seen = s.type.load(std::memory_order_acquire);
    if (seen == nullptr) {
      if (s.type.compare_exchange_strong(seen, caps_detail::Busy(), std::memory_order_acquire)) {
        T* cap = dynamic_cast<T*>(obj);
        s.offset = cap ? reinterpret_cast<const char*>(cap) - top : caps_detail::kAbsent;
        s.type.store(type, std::memory_order_release);
        return cap;
      }
      // Another task took the slot: seen now holds what it wrote.
    }
    if (seen == type) {
      if (s.offset == caps_detail::kAbsent) return nullptr;
      return reinterpret_cast<T*>(top + s.offset);
    }
    if (seen == caps_detail::Busy()) break;
  }
  return dynamic_cast<T*>(obj);
}

// std::dynamic_pointer_cast<T>(obj), through As.
template <class T, class O>
std::shared_ptr<T> AsShared(const std::shared_ptr<O>& obj) {
  T* cap = As<T>(obj.get());
  if (!cap) return nullptr;
  return std::shared_ptr<T>(obj, cap);
}

}  // namespace db::block
