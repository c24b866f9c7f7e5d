#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kiln/util/packed/packed.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto found = kiln::util::packed::FindPackedMessages(text);
  if (found.payloads.size() != found.words.size()) std::abort();
  for (size_t i = 0; i < found.words.size(); ++i) {
    if (kiln::util::packed::EncodePackedMessage(found.payloads[i]) != found.words[i]) {
      // A word may carry non-zero padding bits; its payload must still read back the same.
      auto again = kiln::util::packed::DecodePackedMessage(
          kiln::util::packed::EncodePackedMessage(found.payloads[i]));
      if (!again || *again != found.payloads[i]) std::abort();
    }
  }
  return 0;
}
