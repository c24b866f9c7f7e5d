// Inputs shared by the hash, checksum and compression benchmarks: built once per kind and size.
#pragma once

#include <cstdint>
#include <map>
#include <random>
#include <string>
#include <utility>

namespace bench_data {

inline constexpr int64_t kSizes[] = {4 << 10, 64 << 10, 1 << 20, 256 << 20};

enum Kind { kRandom, kText, kRecords };

inline const char* KindName(int kind) {
  switch (kind) {
    case kText:
      return "text";
    case kRecords:
      return "records";
    default:
      return "random";
  }
}

inline std::string MakeRandom(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    uint64_t v = rng();
    for (int k = 0; k < 8; k++) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// Prose-like: words from a vocabulary of a few thousand, chosen with a skew toward common ones.
inline std::string MakeText(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  static const char* syllables[] = {"de", "ad", "lo", "ck", "so", "ul", "he", "ro", "la", "ne",
                                    "it", "em", "ab", "il", "ty", "pa", "tc", "h",  "no", "te",
                                    "wi", "ns", "ma", "th", "an", "d",  "of", "in", "er", "on"};
  std::vector<std::string> vocab;
  for (int i = 0; i < 4000; i++) {
    std::string w;
    int len = 1 + static_cast<int>(rng() % 4);
    for (int k = 0; k < len; k++) w += syllables[rng() % 30];
    vocab.push_back(w);
  }
  std::string s;
  s.reserve(n + 64);
  while (s.size() < n) {
    uint64_t r = rng();
    // Squaring a uniform choice favours small indexes, like word frequencies.
    double u = static_cast<double>(r >> 11) / static_cast<double>(1ull << 53);
    s += vocab[static_cast<size_t>(u * u * u * static_cast<double>(vocab.size()))];
    s += (r % 13 == 0) ? ".\n" : (r % 7 == 0) ? ", " : " ";
  }
  s.resize(n);
  return s;
}

// A page of table rows: fixed field names, counters, small numbers and a few names.
inline std::string MakeRecords(size_t n, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::string s;
  s.reserve(n + 256);
  for (uint64_t i = 0; s.size() < n; i++) {
    s += "{\"match_id\":";
    s += std::to_string(31000000 + i * 3 + rng() % 3);
    s += ",\"hero_id\":" + std::to_string(rng() % 32);
    s += ",\"kills\":" + std::to_string(rng() % 25);
    s += ",\"deaths\":" + std::to_string(rng() % 15);
    s += ",\"net_worth\":" + std::to_string(20000 + rng() % 30000);
    s += ",\"account\":\"player" + std::to_string(rng() % 2000) + "\"}\n";
  }
  s.resize(n);
  return s;
}

inline const std::string& Data(int kind, size_t n) {
  static std::map<std::pair<int, size_t>, std::string> cache;
  auto& s = cache[{kind, n}];
  if (s.size() != n) {
    s = kind == kText ? MakeText(n, 1) : kind == kRecords ? MakeRecords(n, 2) : MakeRandom(n, 3);
  }
  return s;
}

}  // namespace bench_data
