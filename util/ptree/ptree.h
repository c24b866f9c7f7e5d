// Map: an ordered map whose copies are snapshots taken in constant time.
//
// The map is a balanced (AVL) binary tree of reference-counted nodes. Copying a map shares its
// root; a write then copies only the nodes on its path that another map still shares, and
// changes nodes that this map alone holds in place. A map with no living copies therefore
// writes as cheaply as an ordinary tree, and a snapshot costs one reference count.
//
// One Map object is not safe for concurrent use (like std::map), but separate Map objects that
// share nodes may be read and written from different tasks: shared nodes are never changed.
//
//   util::ptree::Map<std::string, std::string> m;
//   m.Set("a", "1");
//   auto snap = m;          // constant time
//   m.Erase("a");           // snap still holds "a"
//   for (auto c = snap.Begin(); c.Valid(); c.Next()) use(c.key(), c.value());
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

namespace util::ptree {

template <class K, class V, class Compare = std::less<>>
class Map {
  struct Node {
    template <class KK, class VV>
    Node(KK&& k, VV&& v) : key(std::forward<KK>(k)), value(std::forward<VV>(v)) {}
    Node(const Node& o)
        : key(o.key), value(o.value), left(o.left), right(o.right), height(o.height) {
      Ref(left);
      Ref(right);
    }

    K key;
    V value;
    Node* left = nullptr;
    Node* right = nullptr;
    int32_t height = 1;
    std::atomic<uint32_t> refs{1};
  };

 public:
  class Cursor;

  Map() = default;
  explicit Map(Compare cmp) : cmp_(std::move(cmp)) {}
  Map(const Map& o) : root_(o.root_), size_(o.size_), cmp_(o.cmp_) { Ref(root_); }
  Map(Map&& o) noexcept
      : root_(std::exchange(o.root_, nullptr)), size_(std::exchange(o.size_, 0)), cmp_(o.cmp_) {}
  Map& operator=(const Map& o) {
    if (this != &o) {
      Ref(o.root_);
      Unref(root_);
      root_ = o.root_;
      size_ = o.size_;
      cmp_ = o.cmp_;
    }
    return *this;
  }
  Map& operator=(Map&& o) noexcept {
    if (this != &o) {
      Unref(root_);
      root_ = std::exchange(o.root_, nullptr);
      size_ = std::exchange(o.size_, 0);
      cmp_ = o.cmp_;
    }
    return *this;
  }
  ~Map() { Unref(root_); }

  size_t Size() const { return size_; }
  bool Empty() const { return size_ == 0; }
  void Clear() {
    Unref(root_);
    root_ = nullptr;
    size_ = 0;
  }

  // The value stored under key, or null. The pointer stays valid until this map is written,
  // assigned or destroyed.
  template <class Q>
  const V* Find(const Q& key) const {
    const Node* n = root_;
    while (n) {
      if (cmp_(key, n->key)) {
        n = n->left;
      } else if (cmp_(n->key, key)) {
        n = n->right;
      } else {
        return &n->value;
      }
    }
    return nullptr;
  }
  template <class Q>
  bool Contains(const Q& key) const {
    return Find(key) != nullptr;
  }

  // Stores value under key, replacing an earlier value. Returns true when the key is new.
  template <class KK, class VV>
  bool Set(KK&& key, VV&& value) {
    bool inserted = false;
    root_ = Insert(root_, std::forward<KK>(key), std::forward<VV>(value), inserted);
    if (inserted) ++size_;
    return inserted;
  }

  // Removes key. Returns true when it was present.
  template <class Q>
  bool Erase(const Q& key) {
    if (!Contains(key)) return false;  // leaves shared paths uncopied
    root_ = Remove(root_, key);
    --size_;
    return true;
  }

  // Cursors hold a snapshot of the map as it was when they were made; later writes to this map
  // do not move or change them.
  Cursor Begin() const {
    Cursor c(*this);
    c.SeekFirst();
    return c;
  }
  Cursor Last() const {
    Cursor c(*this);
    c.SeekLast();
    return c;
  }
  // First entry whose key is not less than key.
  template <class Q>
  Cursor LowerBound(const Q& key) const {
    Cursor c(*this);
    c.SeekGE(key);
    return c;
  }
  // Last entry whose key is not greater than key.
  template <class Q>
  Cursor Floor(const Q& key) const {
    Cursor c(*this);
    c.SeekLE(key);
    return c;
  }

  // Walks every entry in ascending order.
  template <class Fn>
  void ForEach(Fn&& fn) const {
    for (Cursor c = Begin(); c.Valid(); c.Next()) fn(c.key(), c.value());
  }

  // A position in a snapshot of a map. Moves in both directions; invalid past either end.
  class Cursor {
   public:
    explicit Cursor(const Map& m) : snap_(m) {}
    Cursor(const Cursor&) = default;
    Cursor(Cursor&&) noexcept = default;
    Cursor& operator=(const Cursor&) = default;
    Cursor& operator=(Cursor&&) noexcept = default;

    bool Valid() const { return !path_.empty(); }
    const K& key() const { return path_.back()->key; }
    const V& value() const { return path_.back()->value; }

    void SeekFirst() {
      path_.clear();
      DescendLeft(snap_.root_);
    }
    void SeekLast() {
      path_.clear();
      DescendRight(snap_.root_);
    }
    template <class Q>
    void SeekGE(const Q& key) {
      path_.clear();
      size_t keep = 0;
      for (const Node* n = snap_.root_; n;) {
        path_.push_back(n);
        if (snap_.cmp_(n->key, key)) {
          n = n->right;
        } else {
          keep = path_.size();
          if (!snap_.cmp_(key, n->key)) break;
          n = n->left;
        }
      }
      path_.resize(keep);
    }
    template <class Q>
    void SeekLE(const Q& key) {
      path_.clear();
      size_t keep = 0;
      for (const Node* n = snap_.root_; n;) {
        path_.push_back(n);
        if (snap_.cmp_(key, n->key)) {
          n = n->left;
        } else {
          keep = path_.size();
          if (!snap_.cmp_(n->key, key)) break;
          n = n->right;
        }
      }
      path_.resize(keep);
    }
    void Next() {
      const Node* n = path_.back();
      if (n->right) {
        DescendLeft(n->right);
        return;
      }
      path_.pop_back();
      while (!path_.empty() && path_.back()->right == n) {
        n = path_.back();
        path_.pop_back();
      }
    }
    void Prev() {
      const Node* n = path_.back();
      if (n->left) {
        DescendRight(n->left);
        return;
      }
      path_.pop_back();
      while (!path_.empty() && path_.back()->left == n) {
        n = path_.back();
        path_.pop_back();
      }
    }

   private:
    void DescendLeft(const Node* n) {
      for (; n; n = n->left) path_.push_back(n);
    }
    void DescendRight(const Node* n) {
      for (; n; n = n->right) path_.push_back(n);
    }

    Map snap_;
    std::vector<const Node*> path_;  // root to the current node
  };

 private:
  static void Ref(Node* n) {
    if (n) n->refs.fetch_add(1, std::memory_order_relaxed);
  }
  static void Unref(Node* n) {
    // Iterative over the left spine, recursive over the right: depth stays the tree's height.
    while (n && n->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
      Node* left = n->left;
      Unref(n->right);
      n->left = n->right = nullptr;
      delete n;
      n = left;
    }
  }
  // Makes n (owned by the caller) safe to change: itself when nobody else holds it, else a copy
  // that takes over the caller's reference.
  static Node* Own(Node* n) {
    if (n->refs.load(std::memory_order_acquire) == 1) return n;
    Node* c = new Node(*n);
    Unref(n);
    return c;
  }
  static int32_t Height(const Node* n) { return n ? n->height : 0; }
  static void Update(Node* n) {
    int32_t l = Height(n->left), r = Height(n->right);
    n->height = 1 + (l > r ? l : r);
  }
  static Node* RotateRight(Node* n) {
    Node* l = Own(n->left);
    n->left = l->right;
    l->right = n;
    Update(n);
    Update(l);
    return l;
  }
  static Node* RotateLeft(Node* n) {
    Node* r = Own(n->right);
    n->right = r->left;
    r->left = n;
    Update(n);
    Update(r);
    return r;
  }
  // n is owned and safe to change; its children may be shared.
  static Node* Balance(Node* n) {
    Update(n);
    int32_t bf = Height(n->left) - Height(n->right);
    if (bf > 1) {
      if (Height(n->left->left) < Height(n->left->right)) n->left = RotateLeft(Own(n->left));
      return RotateRight(n);
    }
    if (bf < -1) {
      if (Height(n->right->right) < Height(n->right->left)) n->right = RotateRight(Own(n->right));
      return RotateLeft(n);
    }
    return n;
  }

  template <class KK, class VV>
  Node* Insert(Node* n, KK&& key, VV&& value, bool& inserted) {
    if (!n) {
      inserted = true;
      return new Node(std::forward<KK>(key), std::forward<VV>(value));
    }
    n = Own(n);
    if (cmp_(key, n->key)) {
      n->left = Insert(n->left, std::forward<KK>(key), std::forward<VV>(value), inserted);
    } else if (cmp_(n->key, key)) {
      n->right = Insert(n->right, std::forward<KK>(key), std::forward<VV>(value), inserted);
    } else {
      n->value = std::forward<VV>(value);
      return n;
    }
    return inserted ? Balance(n) : n;
  }

  // Takes the smallest node out of the owned subtree n; *min receives it, owned.
  static Node* TakeMin(Node* n, Node** min) {
    n = Own(n);
    if (!n->left) {
      *min = n;
      return std::exchange(n->right, nullptr);
    }
    n->left = TakeMin(n->left, min);
    return Balance(n);
  }

  template <class Q>
  Node* Remove(Node* n, const Q& key) {
    n = Own(n);
    if (cmp_(key, n->key)) {
      n->left = Remove(n->left, key);
      return Balance(n);
    }
    if (cmp_(n->key, key)) {
      n->right = Remove(n->right, key);
      return Balance(n);
    }
    Node* left = std::exchange(n->left, nullptr);
    Node* right = std::exchange(n->right, nullptr);
    Unref(n);
    if (!left) return right;
    if (!right) return left;
    Node* min = nullptr;
    right = TakeMin(right, &min);
    min->left = left;
    min->right = right;
    return Balance(min);
  }

  Node* root_ = nullptr;
  size_t size_ = 0;
  [[no_unique_address]] Compare cmp_;
};

}  // namespace util::ptree
