#include "db/block/bloom/bloom.h"

#include <cmath>
#include <limits>
#include <numbers>

#include "db/block/bitset/bitset.h"
#include "util/fnv/fnv.h"

namespace db::block::bloom {

namespace errors = base::errors;

const Error ErrTooFewWords = errors::New("bloom filter holds fewer bits than its size");
const Error ErrIncompatible = errors::New("incompatible bloom filters");
const Error ErrTooLarge = errors::New("bloom filter too large: m and k must fit in 32 bits");
const Error ErrTooManyProbes = errors::New("bloom filter has more probes than bits");

namespace {

// (ln 2)^2 as the sizing rule has it: one unit in the last place above the double product of
// ln 2 with itself.
constexpr double kLn2Squared = 0x1.EBFBDFF82C58Fp-2;
constexpr uint64_t kMax32 = std::numeric_limits<uint32_t>::max();

// ceil(x) as a size: at least 1, nullopt past 32 bits (also for NaN).
std::optional<uint64_t> SizeOf(double x) {
  double c = std::ceil(x);
  if (!(c <= static_cast<double>(kMax32))) return std::nullopt;
  uint64_t v = c < 1 ? 0 : static_cast<uint64_t>(c);
  return v == 0 ? 1 : v;
}

}  // namespace

Key NewKey(std::string_view data) {
  util::fnv::Hash128 h = util::fnv::Hash128Of(data);
  return Key{h.hi, h.lo == 0 ? 1 : h.lo};
}

Result<Filter> NewFilter(uint64_t n, double p) {
  double c = n == 0 ? 1.0 : static_cast<double>(n);
  if (!(p > 0 && p < 1)) p = 0.1;
  auto m = SizeOf((-c * std::log(p)) / kLn2Squared);
  if (!m) return errors::Fail(ErrTooLarge);
  auto k = SizeOf((static_cast<double>(*m) / c) * std::numbers::ln2);
  if (!k) return errors::Fail(ErrTooLarge);
  return Filter(std::vector<uint64_t>((*m + 63) / 64, 0), *m, *k);
}

Result<std::optional<Filter>> Filter::From(std::span<const uint64_t> words, uint64_t m,
                                           uint64_t k) {
  if (words.empty() || m == 0 || k == 0) return std::optional<Filter>();
  if (m > kMax32 || k > kMax32) return errors::Fail(ErrTooLarge);
  if (words.size() < (m + 63) / 64) return errors::Fail(ErrTooFewWords);
  if (k > m) return errors::Fail(ErrTooManyProbes);
  return std::optional<Filter>(Filter({words.begin(), words.end()}, m, k));
}

std::optional<Filter> Filter::Copy() const {
  auto f = From(words_, m_, k_);
  if (!f) return std::nullopt;
  return std::move(*f);
}

Error Filter::Merge(const Filter* other) {
  if (!other || other->m_ != m_ || other->k_ != k_ || other->words_.size() != words_.size())
    return ErrIncompatible;
  for (size_t i = 0; i < words_.size(); ++i) words_[i] |= other->words_[i];
  return nullptr;
}

void Filter::AddKey(const Key& key) {
  for (uint64_t i = 0; i < k_; ++i) {
    uint64_t bit = (key.h1 + i * key.h2) % m_;
    words_[bit >> 6] |= uint64_t{1} << (bit & 63);
  }
}

bool Filter::TestKey(const Key& key) const {
  for (uint64_t i = 0; i < k_; ++i) {
    uint64_t bit = (key.h1 + i * key.h2) % m_;
    if ((words_[bit >> 6] & (uint64_t{1} << (bit & 63))) == 0) return false;
  }
  return true;
}

double EstimateFalsePositiveRate(uint64_t m, uint64_t k, uint64_t n) {
  if (m == 0 || k == 0) return 1;
  double x = (-static_cast<double>(k) * static_cast<double>(n)) / static_cast<double>(m);
  return std::pow(1 - std::exp(x), static_cast<double>(k));
}

std::optional<BloomFilter> NewBloom(const Filter* f) {
  if (!f) return std::nullopt;
  BloomFilter b;
  // Every filter keeps m and k within 32 bits.
  b.k = static_cast<uint32_t>(f->K());
  b.m = static_cast<uint32_t>(f->Cap());
  if (auto set = bitset::NewBitset(f->Words(), b.m)) b.bit_set = std::move(*set);
  return b;
}

bool IsEmpty(const BloomFilter* b) {
  return !b || b->k == 0 || b->m == 0 || !b->bit_set || b->bit_set->set.empty();
}

Result<std::optional<Filter>> ParseFilter(const BloomFilter* b) {
  if (IsEmpty(b)) return std::optional<Filter>();
  return Filter::From(b->bit_set->set, b->m, b->k);
}

std::optional<Filter> ToBloomFilter(const BloomFilter* b) {
  auto f = ParseFilter(b);
  if (!f) return std::nullopt;
  return std::move(*f);
}

}  // namespace db::block::bloom
