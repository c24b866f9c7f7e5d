#include "db/block/sbset/sbset.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <string>
#include <unordered_set>

namespace db::block::sbset {

namespace errors = base::errors;

const Error ErrContainerNil = errors::New("sub-block container is nil");
const Error ErrOutOfRange = errors::New("sub-block reference out of range");
const Error ErrNotNamed = errors::New("sub-block was not a namedsubblock");
const Error ErrNameNotUnique = errors::New("sub-block name is not unique");
const Error ErrNameEmpty = errors::New("sub-block name is empty");

namespace {

// The next code point of s from i, U+FFFD for a byte that starts no valid sequence.
UChar32 NextRune(std::string_view s, int32_t& i) {
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, static_cast<int32_t>(s.size()), c);
  return c < 0 ? 0xFFFD : c;
}

// Equal under Unicode simple case folding.
bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() > INT32_MAX || b.size() > INT32_MAX) return false;
  int32_t i = 0, j = 0;
  const auto na = static_cast<int32_t>(a.size()), nb = static_cast<int32_t>(b.size());
  while (i < na && j < nb) {
    UChar32 x = NextRune(a, i), y = NextRune(b, j);
    if (x != y && u_foldCase(x, U_FOLD_CASE_DEFAULT) != u_foldCase(y, U_FOLD_CASE_DEFAULT))
      return false;
  }
  return i == na && j == nb;
}

}  // namespace

template <class E>
void BasicSet<E>::Swap(int64_t i, int64_t j) {
  if (!container_) return;
  const int64_t n = container_->Len();
  if (i < 0 || j < 0 || i >= n || j >= n) return;
  auto a = container_->Get(i);
  auto b = container_->Get(j);
  if (!a || !b) return;
  if (cursor_) {
    Cursor ca = CursorAt(i);
    Cursor cb = CursorAt(j);
    // The cursors follow their elements; a failure leaves the list to be swapped alone.
    (void)ca.SetAsSubBlock(static_cast<uint32_t>(j), cursor_);
    (void)cb.SetAsSubBlock(static_cast<uint32_t>(i), cursor_);
  }
  container_->Set(i, std::move(b));
  container_->Set(j, std::move(a));
}

template <class E>
Error BasicSet<E>::ApplySubBlock(uint32_t id, SubBlockPtr sub) {
  if (!container_) return ErrContainerNil;
  if (static_cast<int64_t>(id) >= container_->Len()) return ErrOutOfRange;
  if constexpr (std::is_same_v<E, SubBlock>) {
    container_->Set(id, std::move(sub));
  } else {
    auto named = std::dynamic_pointer_cast<E>(sub);
    if (!named) return ErrNotNamed;
    container_->Set(id, std::move(named));
  }
  return nullptr;
}

template <class E>
std::map<uint32_t, SubBlockPtr> BasicSet<E>::GetSubBlocks() const {
  std::map<uint32_t, SubBlockPtr> out;
  if (!container_) return out;
  const int64_t n = container_->Len();
  for (int64_t i = 0; i < n; ++i) out.emplace(static_cast<uint32_t>(i), container_->Get(i));
  return out;
}

template <class E>
SubBlockCtor BasicSet<E>::GetSubBlockCtor(uint32_t id) {
  if (!container_) return nullptr;
  return [c = container_, id](bool) -> SubBlockPtr {
    if (static_cast<int64_t>(id) >= c->Len()) return nullptr;
    return c->Get(id);
  };
}

template class BasicSet<SubBlock>;
template class BasicSet<NamedSubBlock>;

std::pair<SubBlockPtr, Cursor> SubBlockSet::Get(int64_t i) const {
  SubBlockPtr elem = At(i);
  if (!container_ || i < 0 || i >= container_->Len()) return {};
  return {std::move(elem), CursorAt(i)};
}

bool NamedSubBlockSet::Less(int64_t i, int64_t j) const {
  if (!container_) return false;
  const int64_t n = container_->Len();
  if (j >= n) return true;
  if (i >= n) return false;
  auto a = container_->Get(i);
  auto b = container_->Get(j);
  if (!a || !b) return a && !b;
  return a->GetName() < b->GetName();
}

std::tuple<int64_t, NamedSubBlockPtr, bool> NamedSubBlockSet::LookupIndexByName(
    std::string_view name) const {
  if (!container_) return {-1, nullptr, false};
  const int64_t n = container_->Len();
  int64_t lo = 0, hi = n;
  while (lo < hi) {
    int64_t mid = lo + (hi - lo) / 2;
    auto e = container_->Get(mid);
    if (e && e->GetName() < name) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  if (lo >= n) return {-1, nullptr, false};
  auto e = container_->Get(lo);
  if (e && e->GetName() == name) return {lo, std::move(e), true};
  return {lo, nullptr, false};
}

std::tuple<int64_t, NamedSubBlockPtr, bool> NamedSubBlockSet::LookupIndexByNameCaseInsensitive(
    std::string_view name) const {
  if (!container_) return {-1, nullptr, false};
  const int64_t n = container_->Len();
  for (int64_t i = 0; i < n; ++i) {
    auto e = container_->Get(i);
    if (e && EqualFold(e->GetName(), name)) return {i, std::move(e), true};
  }
  return {0, nullptr, false};
}

NamedSubBlockSet::Found NamedSubBlockSet::WithCursor(
    std::tuple<int64_t, NamedSubBlockPtr, bool> hit) const {
  auto& [i, elem, found] = hit;
  if (!found) return {};
  return Found{std::move(elem), CursorAt(i), true};
}

NamedSubBlockSet::Found NamedSubBlockSet::LookupByName(std::string_view name) const {
  return WithCursor(LookupIndexByName(name));
}

NamedSubBlockSet::Found NamedSubBlockSet::LookupByNameCaseInsensitive(std::string_view name) const {
  return WithCursor(LookupIndexByNameCaseInsensitive(name));
}

NamedSubBlockSet::Found NamedSubBlockSet::DeleteByName(std::string_view name) {
  auto hit = LookupIndexByName(name);
  if (!std::get<2>(hit)) return {};
  const int64_t k = std::get<0>(hit);
  // The removed element's cursor is taken before anything moves.
  Found out = WithCursor(std::move(hit));
  const int64_t n = container_->Len();
  const int64_t last = n - 1;
  if (n > 1 && k != last) {
    if (cursor_) {
      Cursor moved = CursorAt(last);
      cursor_.ClearRef(static_cast<uint32_t>(last));
      (void)moved.SetAsSubBlock(static_cast<uint32_t>(k), cursor_);
    }
    container_->Set(k, container_->Get(last));
  }
  container_->Set(last, nullptr);
  container_->Truncate(last);
  return out;
}

void NamedSubBlockSet::SortNamedRefs() {
  if (!container_) return;
  // Heap sort: in place, through Less and Swap alone, and it ends whatever Swap refuses.
  const int64_t n = Len();
  auto sift = [&](int64_t root, int64_t end) {
    for (;;) {
      int64_t child = 2 * root + 1;
      if (child >= end) return;
      if (child + 1 < end && Less(child, child + 1)) ++child;
      if (!Less(root, child)) return;
      Swap(root, child);
      root = child;
    }
  };
  for (int64_t i = n / 2 - 1; i >= 0; --i) sift(i, n);
  for (int64_t end = n - 1; end > 0; --end) {
    Swap(0, end);
    sift(0, end);
  }
}

Error NamedSubBlockSet::ValidateUnique(bool reject_empty) const {
  if (!container_) return nullptr;
  std::unordered_set<std::string> seen;
  const int64_t n = container_->Len();
  for (int64_t i = 0; i < n; ++i) {
    auto e = container_->Get(i);
    if (!e) continue;
    std::string s(e->GetName());
    if (!seen.insert(s).second) return errors::Wrapf(ErrNameNotUnique, "[{}]: {}", i, s);
    if (s.empty() && reject_empty) return errors::Wrapf(ErrNameEmpty, "[{}]", i);
  }
  return nullptr;
}

}  // namespace db::block::sbset
