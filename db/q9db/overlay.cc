#include "db/q9db/overlay.h"

#include <xxhash.h>

#include "platform/random/random.h"

namespace db::q9db {

namespace errors = base::errors;

std::optional<OEntry> Overlay::Set(const OEntry& e) {
  Tree& same = e.del ? dead_ : live_;
  Tree& other = e.del ? live_ : dead_;
  std::optional<OEntry> prev;
  if (const OEntry* p = same.Find(e.key)) {
    prev = *p;
  } else if (const OEntry* q = other.Find(e.key)) {
    prev = *q;
    other.Erase(e.key);
  }
  same.Set(e.key, e);
  return prev;
}

const OEntry* Overlay::Get(std::string_view key) const {
  if (const OEntry* e = live_.Find(key)) return e;
  return dead_.Find(key);
}

void Overlay::Scan(const std::function<bool(const OEntry&)>& visit) const {
  auto a = live_.Begin();
  auto b = dead_.Begin();
  while (a.Valid() || b.Valid()) {
    bool take_a = a.Valid() && (!b.Valid() || a.key() < b.key());
    if (take_a) {
      if (!visit(a.value())) return;
      a.Next();
    } else {
      if (!visit(b.value())) return;
      b.Next();
    }
  }
}

std::pair<size_t, uint64_t> FilterProbe(uint64_t h, size_t n) {
  uint64_t mask = 0;
  for (int i = 0; i < 6; i++) mask |= uint64_t{1} << ((h >> (6 * i)) & 63);
  size_t word = size_t(((h >> 32) * n) >> 32);
  return {word, mask};
}

Filter::Filter(int64_t budget) {
  n_ = size_t(std::max<int64_t>(1, ((10 * budget) / 128) / 64));
  words_ = std::make_unique<std::atomic<uint64_t>[]>(n_);
  uint64_t seed = 0;
  while (seed == 0) {
    if (platform::random::Fill({reinterpret_cast<uint8_t*>(&seed), sizeof seed})) {
      seed = uint64_t(reinterpret_cast<uintptr_t>(this)) | 1;
    }
  }
  seed_ = seed;
}

void Filter::Add(std::string_view key) {
  auto [w, m] = FilterProbe(XXH3_64bits_withSeed(key.data(), key.size(), seed_), n_);
  words_[w].fetch_or(m, std::memory_order_relaxed);
}

bool Filter::MayHave(std::string_view key) const {
  auto [w, m] = FilterProbe(XXH3_64bits_withSeed(key.data(), key.size(), seed_), n_);
  return (words_[w].load(std::memory_order_relaxed) & m) == m;
}

bool Delta::Has(std::string_view key) const {
  auto [w, m] = FilterProbe(XXH64(key.data(), key.size(), 0), filter.size());
  return (filter[w] & m) == m;
}

void AddDeltaFilter(std::span<uint64_t> words, std::string_view key) {
  auto [w, m] = FilterProbe(XXH64(key.data(), key.size(), 0), words.size());
  words[w] |= m;
}

std::string EncodeDeltaFilter(std::span<const uint64_t> words) {
  std::string b;
  for (uint64_t w : words) PutFixed64(b, w);
  b.resize((b.size() + kPageSize - 1) / kPageSize * kPageSize, '\0');
  return b;
}

Result<std::string> EncodeDeltaHead(std::span<const uint64_t> words, std::span<const Run> runs) {
  if (runs.size() > 340) return errors::Fail(errors::New("delta filter spans too many page runs"));
  std::string p(kPageSize, '\0');
  auto* b = reinterpret_cast<uint8_t*>(p.data());
  Put32(b, uint32_t(words.size()));
  Put16(b + 4, uint16_t(runs.size()));
  for (size_t k = 0; k < runs.size(); k++) {
    Put64(b + 6 + 12 * k, runs[k].start);
    Put32(b + 14 + 12 * k, uint32_t(runs[k].n));
  }
  std::string f = EncodeDeltaFilter(words);
  Put32(b + 4088, Crc(AsBytes(f).first(words.size() * 8)));
  Put32(b + 4092, Crc({b, 4092}));
  return p;
}

Result<DeltaPtr> LoadDelta(Storage* s, const DeltaRef& ref) {
  if (!NodePage(ref.head)) return errors::Fail(ErrNotNodePage(ref.head));
  std::vector<uint8_t> head(kPageSize);
  if (Error e = s->ReadFull(head, PageOff(ref.head))) return errors::Fail(e);
  const uint8_t* b = head.data();
  if (Get32(b + 4092) != Crc(Bytes(head).first(4092))) {
    return errors::Fail(errors::Wrap(ErrChecksum(), "delta head checksum mismatch"));
  }
  uint32_t words = Get32(b);
  uint16_t r = Get16(b + 4);
  if (r > 340 || words == 0 || words > (uint32_t{1} << 27)) {
    return errors::Fail(errors::Wrap(ErrChecksum(), "delta head out of range"));
  }
  uint64_t need = uint64_t(words) * 8;
  auto size = s->Size();
  if (!size) return errors::Fail(size.error());
  if (need > *size) return errors::Fail(errors::Wrap(ErrChecksum(), "delta head out of range"));
  auto d = std::make_shared<Delta>();
  d->ref = ref;
  std::vector<uint8_t> buf;
  for (uint16_t k = 0; k < r; k++) {
    Run run{Get64(b + 6 + 12 * k), Get32(b + 14 + 12 * k)};
    if (!NodePage(run.start) || !NodePage(run.End())) {
      return errors::Fail(errors::Wrap(ErrChecksum(), "delta head out of range"));
    }
    d->filter_pages.push_back(run);
    // Never read more than the filter can use.
    if (buf.size() >= need) continue;
    uint64_t len = std::min<uint64_t>(PageOff(run.n), need - buf.size() + kPageSize);
    size_t at = buf.size();
    buf.resize(at + len);
    if (Error e = s->ReadFull({buf.data() + at, len}, PageOff(run.start))) return errors::Fail(e);
  }
  if (buf.size() < need || Crc(Bytes(buf).first(need)) != Get32(b + 4088)) {
    return errors::Fail(errors::Wrap(ErrChecksum(), "delta filter checksum mismatch"));
  }
  d->filter.resize(words);
  for (uint32_t i = 0; i < words; i++) d->filter[i] = Get64(buf.data() + 8 * i);
  return DeltaPtr(std::move(d));
}

Result<std::vector<DeltaPtr>> LoadDeltas(Storage* s, const std::vector<DeltaRef>& refs,
                                         const std::vector<DeltaPtr>& loaded) {
  std::vector<DeltaPtr> out;
  for (const DeltaRef& ref : refs) {
    DeltaPtr found;
    for (const DeltaPtr& d : loaded) {
      if (d->ref == ref) found = d;
    }
    if (!found) {
      auto d = LoadDelta(s, ref);
      if (!d) return errors::Fail(d.error());
      found = *d;
    }
    out.push_back(found);
  }
  return out;
}

}  // namespace db::q9db
