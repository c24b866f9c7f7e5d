#include "db/kvtx/map_iterator.h"

namespace db::kvtx {
namespace {

class MapIterator final : public Iterator {
 public:
  MapIterator(Map snap, std::string_view prefix, bool reverse)
      : cur_(snap), prefix_(prefix), end_(PrefixEnd(prefix)), reverse_(reverse) {}

  void Close() override {
    closed_ = true;
    valid_ = false;
    cur_ = Map::Cursor(Map());
  }
  Error Err() const override { return nullptr; }
  std::string_view Key() const override {
    return valid_ ? std::string_view(cur_.key()) : std::string_view();
  }
  bool Next() override {
    if (closed_) return false;
    if (!started_) {
      Seek({});
      return valid_;
    }
    if (!valid_) return false;
    reverse_ ? cur_.Prev() : cur_.Next();
    Settle();
    return valid_;
  }
  Error Seek(std::string_view key) override {
    if (closed_) return nullptr;
    started_ = true;
    if (!reverse_) {
      cur_.SeekGE(key < std::string_view(prefix_) ? std::string_view(prefix_) : key);
    } else if (end_.empty() ? key.empty() : (key.empty() || key >= std::string_view(end_))) {
      // From the end of the range.
      if (end_.empty()) {
        cur_.SeekLast();
      } else {
        cur_.SeekGE(end_);
        if (cur_.Valid()) {
          cur_.Prev();
        } else {
          cur_.SeekLast();
        }
      }
    } else {
      cur_.SeekLE(key);
    }
    Settle();
    return nullptr;
  }
  bool Valid() const override { return valid_; }
  Result<std::string_view> Value() override {
    if (!valid_) return std::string_view();
    return std::string_view(cur_.value());
  }

 private:
  // Valid only while on a key of the prefix range.
  void Settle() { valid_ = cur_.Valid() && HasPrefix(cur_.key(), prefix_); }

  Map::Cursor cur_;
  std::string prefix_;
  std::string end_;
  bool reverse_;
  bool started_ = false;
  bool valid_ = false;
  bool closed_ = false;
};

}  // namespace

IteratorPtr NewMapIterator(Map snap, std::string_view prefix, bool reverse) {
  return std::make_unique<MapIterator>(std::move(snap), prefix, reverse);
}

Error ScanMap(const Context& ctx, const Map& snap, std::string_view prefix, const ScanFn& fn) {
  if (Error e = ctx.Err()) return e;
  for (auto c = snap.LowerBound(prefix); c.Valid() && HasPrefix(c.key(), prefix); c.Next()) {
    if (Error e = fn(c.key(), c.value())) return e;
  }
  return nullptr;
}

}  // namespace db::kvtx
