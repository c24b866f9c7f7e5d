// Bloom filters: set membership with no false negatives and a tunable false-positive rate.
//
//   auto f = db::block::bloom::NewFilter(4096, 0.008);   // m 41163 bits, k 7 probes
//   f->AddString("key");
//   auto key = db::block::bloom::NewKey("key");          // hash once, test many filters
//   bool maybe = f->TestKey(key);
//   auto rec = db::block::bloom::NewBloom(&*f);          // the stored form
//
// Probes come from the two halves of one 128-bit FNV-1a hash (double hashing), so adding and
// testing allocate nothing. A filter has no lock: tests may run from many tasks at once once
// adding has stopped. m and k are stored in 32 bits; no filter is made that needs more.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "base/errors/errors.h"
#include "db/block/bloom/bloom.pb.h"

namespace db::block::bloom {

using base::errors::Error;
template <class T>
using Result = base::errors::Result<T>;

extern const Error ErrTooFewWords;    // "bloom filter holds fewer bits than its size"
extern const Error ErrIncompatible;   // "incompatible bloom filters"
extern const Error ErrTooLarge;       // "bloom filter too large: m and k must fit in 32 bits"
extern const Error ErrTooManyProbes;  // "bloom filter has more probes than bits"

// The hash of one key.
struct Key {
  uint64_t h1 = 0;
  uint64_t h2 = 0;
};

// The 128-bit FNV-1a hash of data: h1 its high half, h2 its low half (1 in place of 0).
Key NewKey(std::string_view data);

class Filter {
 public:
  // A filter over a copy of words. None (and no error) when words is empty or m or k is 0;
  // ErrTooFewWords when the words hold fewer than m bits; ErrTooLarge when m or k needs more
  // than 32 bits; ErrTooManyProbes when k exceeds m. Every filter NewFilter makes has k <= m; a
  // stored filter with more probes than bits would make each test loop up to 2^32 times.
  static Result<std::optional<Filter>> From(std::span<const uint64_t> words, uint64_t m,
                                            uint64_t k);

  uint64_t K() const { return k_; }
  uint64_t Cap() const { return m_; }
  // The filter's own words.
  std::vector<uint64_t>& Words() { return words_; }
  const std::vector<uint64_t>& Words() const { return words_; }

  // An independent copy.
  std::optional<Filter> Copy() const;
  // ORs other's bits into this filter; ErrIncompatible (and no change) unless other is present
  // and has the same m, k and word count.
  Error Merge(const Filter* other);

  void AddKey(const Key& key);
  void Add(std::string_view data) { AddKey(NewKey(data)); }
  void AddString(std::string_view s) { Add(s); }
  bool TestKey(const Key& key) const;
  bool Test(std::string_view data) const { return TestKey(NewKey(data)); }
  bool TestString(std::string_view s) const { return Test(s); }
  // TestKey bound to this filter, which must outlive the function.
  std::function<bool(const Key&)> KeyTester() const {
    return [this](const Key& key) { return TestKey(key); };
  }

 private:
  friend Result<Filter> NewFilter(uint64_t n, double p);
  Filter(std::vector<uint64_t> words, uint64_t m, uint64_t k)
      : words_(std::move(words)), m_(m), k_(k) {}

  std::vector<uint64_t> words_;
  uint64_t m_;
  uint64_t k_;
};

// A filter sized for n items at false-positive rate p (0.1 unless 0 < p < 1), all bits clear:
// m = ceil(-n ln p / (ln 2)^2) and k = ceil(m / n ln 2), each at least 1. ErrTooLarge when m or
// k needs more than 32 bits.
Result<Filter> NewFilter(uint64_t n, double p);

// The expected false-positive rate of m bits and k probes holding n items; 1 when m or k is 0.
double EstimateFalsePositiveRate(uint64_t m, uint64_t k, uint64_t n);

// The stored form of a filter; none for an absent one. The record holds a copy of the words.
std::optional<BloomFilter> NewBloom(const Filter* f);
// Absent, k or m 0, or no words.
bool IsEmpty(const BloomFilter* b);
// The stored filter; none and no error when it IsEmpty. The bit set's length is not consulted.
Result<std::optional<Filter>> ParseFilter(const BloomFilter* b);
// ParseFilter's filter, or none when it fails.
std::optional<Filter> ToBloomFilter(const BloomFilter* b);

}  // namespace db::block::bloom
