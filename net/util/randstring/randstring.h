// Random identifiers of letters: names of plugin runs and materialised manifests.
#pragma once

#include <random>
#include <string>
#include <string_view>

namespace net::util::randstring {

inline constexpr std::string_view kLetters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";

// n letters. With a generator, each 63-bit draw (the generator's output shifted right by one)
// gives ten 6-bit values from the low end; without one, each byte of the system's cryptographic
// random source gives its low six bits. A value below 52 picks that letter; others are dropped.
// The same generator state gives the same string. n of 0 or less gives the empty string.
std::string RandString(std::mt19937_64* gen, int n);

// n lower-case letters (8 when n is 0), each of the 26 equally likely, from the system's
// cryptographic random source.
std::string RandomIdentifier(int n);

}  // namespace net::util::randstring
