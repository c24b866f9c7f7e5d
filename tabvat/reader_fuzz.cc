// Opens arbitrary bytes as a sorted key-value file and walks everything in it: no input may crash
// the reader or make it allocate more than the file's own size justifies.
#include <cstddef>
#include <cstdint>

#include "tabvat/tabvat.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  auto src = std::make_shared<tabvat::BytesReaderAt>(bytes);
  auto r = tabvat::BuildReader(src, size);
  if (!r) return 0;
  int budget = 256;
  (void)r->ScanPrefix("", [&](std::string_view key, std::string_view) -> tabvat::Error {
    (void)r->Get(key);
    return --budget > 0 ? nullptr : base::errors::New("enough");
  });
  (void)r->SearchIndexEntryWithPrefix("a", true);
  if (auto tail = tabvat::ReadIndexTail(*src, size)) {
    if (auto t = tabvat::BuildReaderWithIndexTail(std::move(tail->data), size)) {
      (void)t->SearchIndexEntryWithKey("k");
    }
  }
  return 0;
}
