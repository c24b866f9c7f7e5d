// Packed messages: a short binary record carried as one word of text. The payload gets an 8-byte
// CRC-64 trailer (little-endian), the frame is masked with this program's fixed masks and written
// in unpadded URL-safe base64. Readers check the trailer and hand back the payload, or nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kiln::util::packed {

// The payload of a text that is one packed message (white space around it is ignored), or
// nothing: not unpadded URL-safe base64, shorter than 9 bytes, or a checksum mismatch.
std::optional<std::string> DecodePackedMessage(std::string_view text);

struct FoundPackedMessages {
  std::vector<std::string> payloads;
  // The words that decoded, in text order; words[i] carried payloads[i].
  std::vector<std::string> words;
};

// Every white-space separated word of text that is a packed message, in text order.
FoundPackedMessages FindPackedMessages(std::string_view text);

// The text of a packed message carrying payload (not empty).
std::string EncodePackedMessage(std::string_view payload);

}  // namespace kiln::util::packed
