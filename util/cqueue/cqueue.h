// AtomicLIFO: a last-in, first-out stack that tasks share without locks.
//
// Push and Pop change the top only by compare-and-swap. The top is a pointer paired with a counter
// that every change raises, swapped together in one 16-byte compare-and-swap, so a task that
// loaded a top which was popped and pushed again meanwhile fails its swap and retries (no ABA).
// Popped nodes are never freed while the stack lives: they go onto a spare stack of the same kind
// and are reused by later pushes, so a task that lost a race may still read the `next` of a node
// it loaded. Memory stays at the most nodes the stack ever held at once; all of it is freed with
// the stack. The zero value is an empty stack.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <utility>

#if !defined(__GCC_HAVE_SYNC_COMPARE_AND_SWAP_16)
#error "AtomicLIFO needs a 16-byte compare-and-swap (on x86-64 build with -mcx16)"
#endif

namespace util::cqueue {

namespace internal {

// A lock-free stack of nodes that have an atomic `next`. Nodes are owned by the caller.
template <class Node>
class TaggedStack {
 public:
  void Push(Node* n) {
    Head old = Load();
    for (;;) {
      n->next.store(old.ptr, std::memory_order_relaxed);
      if (Swap(old, Head{n, old.tag + 1})) return;
    }
  }

  // The top node, taken off; null when empty.
  Node* Pop() {
    Head old = Load();
    for (;;) {
      if (old.ptr == nullptr) return nullptr;
      // old.ptr may be popped by another task right now; its memory stays a node, and a changed
      // top fails the swap below.
      Node* next = old.ptr->next.load(std::memory_order_acquire);
      if (Swap(old, Head{next, old.tag + 1})) return old.ptr;
    }
  }

  // The top without synchronisation; only for the owner's destructor.
  Node* UnsafeTop() const { return Unpack(raw_).ptr; }

 private:
  using Raw = unsigned __int128;
  struct Head {
    Node* ptr;
    uint64_t tag;
  };

  static Raw Pack(Head h) {
    return static_cast<Raw>(reinterpret_cast<uintptr_t>(h.ptr)) | (static_cast<Raw>(h.tag) << 64);
  }
  static Head Unpack(Raw r) {
    return Head{reinterpret_cast<Node*>(static_cast<uintptr_t>(r)), static_cast<uint64_t>(r >> 64)};
  }

  // An atomic read of the whole top: a swap of zero for zero changes nothing.
  Head Load() { return Unpack(__sync_val_compare_and_swap(&raw_, Raw{0}, Raw{0})); }

  // Replaces the top with desired when it still equals expected; else loads the current top into
  // expected. A full barrier either way.
  bool Swap(Head& expected, Head desired) {
    const Raw want = Pack(expected);
    const Raw seen = __sync_val_compare_and_swap(&raw_, want, Pack(desired));
    if (seen == want) return true;
    expected = Unpack(seen);
    return false;
  }

  alignas(16) Raw raw_ = 0;
};

}  // namespace internal

template <class T>
class AtomicLIFO {
 public:
  AtomicLIFO() = default;
  AtomicLIFO(const AtomicLIFO&) = delete;
  AtomicLIFO& operator=(const AtomicLIFO&) = delete;
  ~AtomicLIFO() {
    Free(top_.UnsafeTop());
    Free(spare_.UnsafeTop());
  }

  // Puts v on top.
  void Push(T v) {
    Node* n = spare_.Pop();
    if (n == nullptr) n = new Node;
    n->value.emplace(std::move(v));
    top_.Push(n);
  }

  // Takes the top value off; T's zero value when the stack is empty (a stored zero value cannot
  // be told from an empty stack).
  T Pop() {
    Node* n = top_.Pop();
    if (n == nullptr) return T{};
    T v = std::move(*n->value);
    n->value.reset();
    spare_.Push(n);
    return v;
  }

 private:
  struct Node {
    std::atomic<Node*> next{nullptr};
    std::optional<T> value;  // set while on top_; touched only by the task that owns the node
  };

  static void Free(Node* n) {
    while (n != nullptr) delete std::exchange(n, n->next.load(std::memory_order_relaxed));
  }

  internal::TaggedStack<Node> top_;
  internal::TaggedStack<Node> spare_;
};

}  // namespace util::cqueue
