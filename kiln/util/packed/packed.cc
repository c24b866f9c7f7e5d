#include "kiln/util/packed/packed.h"

#include <array>
#include <cstdint>

#include "util/crc64/crc64.h"

namespace kiln::util::packed {
namespace {

// The masks are constants of the system: every program that writes or reads packed messages
// uses the same ones.
constexpr std::array<uint8_t, 8> kPackedMaskA = {0x5a, 0x3c, 0x96, 0xe1, 0x0f, 0x7b, 0xc4, 0x28};
constexpr std::array<uint8_t, 13> kPackedMaskB = {0xa7, 0x19, 0x4e, 0xd2, 0x63, 0x8b, 0x35,
                                                  0xf0, 0x2d, 0x9e, 0x71, 0xc6, 0x0b};
constexpr size_t kPackedTrailer = 8;

constexpr char kUrlAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

int UrlDigit(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '-') return 62;
  if (c == '_') return 63;
  return -1;
}

// Unpadded URL-safe base64; any other character (padding, "+", "/", white space) fails.
std::optional<std::string> DecodeRawUrlBase64(std::string_view text) {
  if (text.size() % 4 == 1) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3 + 2);
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : text) {
    int d = UrlDigit(c);
    if (d < 0) return std::nullopt;
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string EncodeRawUrlBase64(std::string_view data) {
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char c : data) {
    acc = (acc << 8) | c;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out += kUrlAlphabet[(acc >> bits) & 0x3F];
    }
  }
  if (bits > 0) out += kUrlAlphabet[(acc << (6 - bits)) & 0x3F];
  return out;
}

uint8_t FrameMask(size_t i) { return kPackedMaskA[i % 8] ^ kPackedMaskB[i % kPackedMaskB.size()]; }

// Masking is its own inverse: the same function wraps and unwraps the bytes of a frame.
void MaskFrame(std::string& frame) {
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<char>(frame[i] ^ FrameMask(i));
  size_t trailer = frame.size() - kPackedTrailer;
  for (size_t j = 0; j < kPackedTrailer; ++j) {
    frame[trailer + j] = static_cast<char>(frame[trailer + j] ^ FrameMask(j));
  }
}

void AppendLittleEndian64(std::string& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

bool IsPackedSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

}  // namespace

std::optional<std::string> DecodePackedMessage(std::string_view text) {
  while (!text.empty() && IsPackedSpace(text.front())) text.remove_prefix(1);
  while (!text.empty() && IsPackedSpace(text.back())) text.remove_suffix(1);
  std::optional<std::string> frame = DecodeRawUrlBase64(text);
  if (!frame || frame->size() < kPackedTrailer + 1) return std::nullopt;
  MaskFrame(*frame);
  size_t n = frame->size() - kPackedTrailer;
  std::string want;
  AppendLittleEndian64(want, ::util::crc64::Value(frame->data(), n));
  if (frame->compare(n, kPackedTrailer, want) != 0) return std::nullopt;
  frame->resize(n);
  return frame;
}

FoundPackedMessages FindPackedMessages(std::string_view text) {
  FoundPackedMessages found;
  size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && IsPackedSpace(text[i])) ++i;
    size_t start = i;
    while (i < text.size() && !IsPackedSpace(text[i])) ++i;
    if (i == start) break;
    std::string_view word = text.substr(start, i - start);
    if (auto payload = DecodePackedMessage(word)) {
      found.payloads.push_back(std::move(*payload));
      found.words.emplace_back(word);
    }
  }
  return found;
}

std::string EncodePackedMessage(std::string_view payload) {
  std::string frame(payload);
  AppendLittleEndian64(frame, ::util::crc64::Value(payload));
  MaskFrame(frame);
  return EncodeRawUrlBase64(frame);
}

}  // namespace kiln::util::packed
