// LinkedList: a first-in, first-out queue of values guarded by one lock.
//
// Every operation is constant time and atomic with respect to the others; a sequence of them (Peek
// then Pop) is not, so callers that need one hold a lock of their own around it. The list keeps no
// count. Values are stored as given (moved in, never copied). The zero value is an empty list.
#pragma once

#include <mutex>
#include <optional>
#include <utility>

namespace util::linkedlist {

template <class T>
class LinkedList {
 public:
  LinkedList() = default;
  LinkedList(const LinkedList&) = delete;
  LinkedList& operator=(const LinkedList&) = delete;
  // Takes over other's elements; neither list may be in use by another task meanwhile.
  LinkedList(LinkedList&& other) noexcept
      : head_(std::exchange(other.head_, nullptr)), tail_(std::exchange(other.tail_, nullptr)) {}
  ~LinkedList() { Free(head_); }

  // Appends v at the tail.
  void Push(T v) {
    Elem* e = new Elem{nullptr, std::move(v)};
    std::lock_guard lock(mtx_);
    PushElemLocked(e);
  }

  // Inserts v at the head, ahead of everything queued.
  void PushFront(T v) {
    Elem* e = new Elem{nullptr, std::move(v)};
    std::lock_guard lock(mtx_);
    e->next = head_;
    if (head_ == nullptr) tail_ = e;
    head_ = e;
  }

  // Removes and returns the head value; nullopt when the list is empty.
  std::optional<T> Pop() {
    Elem* e;
    {
      std::lock_guard lock(mtx_);
      e = head_;
      if (e == nullptr) return std::nullopt;
      head_ = e->next;
      if (head_ == nullptr) tail_ = nullptr;
    }
    std::optional<T> v(std::move(e->val));
    delete e;
    return v;
  }

  // The head value (a copy); nullopt when the list is empty.
  std::optional<T> Peek() const {
    std::lock_guard lock(mtx_);
    if (head_ == nullptr) return std::nullopt;
    return head_->val;
  }

  // The tail value (a copy); nullopt when the list is empty.
  std::optional<T> PeekTail() const {
    std::lock_guard lock(mtx_);
    if (tail_ == nullptr) return std::nullopt;
    return tail_->val;
  }

  bool IsEmpty() const {
    std::lock_guard lock(mtx_);
    return head_ == nullptr;
  }

  // Drops every element at once; their values are destroyed after the lock is let go.
  void Reset() {
    Elem* dropped;
    {
      std::lock_guard lock(mtx_);
      dropped = std::exchange(head_, nullptr);
      tail_ = nullptr;
    }
    Free(dropped);
  }

 private:
  template <class U, class... Vs>
  friend LinkedList<U> NewLinkedList(Vs&&... vals);

  struct Elem {
    Elem* next;
    T val;
  };

  void PushElemLocked(Elem* e) {
    if (tail_ != nullptr) {
      tail_->next = e;
    } else {
      head_ = e;
    }
    tail_ = e;
  }

  // One element after another: a long chain must not recurse.
  static void Free(Elem* e) {
    while (e != nullptr) delete std::exchange(e, e->next);
  }

  mutable std::mutex mtx_;
  Elem* head_ = nullptr;  // the oldest element; null exactly when tail_ is
  Elem* tail_ = nullptr;
};

// A list holding vals in the given order, the first at the head.
template <class T, class... Vs>
LinkedList<T> NewLinkedList(Vs&&... vals) {
  LinkedList<T> list;
  // Not shared yet: no lock needed.
  (list.PushElemLocked(new typename LinkedList<T>::Elem{nullptr, T(std::forward<Vs>(vals))}), ...);
  return list;
}

}  // namespace util::linkedlist
