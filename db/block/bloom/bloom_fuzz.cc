// Reads arbitrary bytes as a stored filter: whatever reads must write back to itself, and a
// filter that parses must be safe to test and to store again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/block/bloom/bloom.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  proto::testing::FuzzBinary<db::block::bloom::BloomFilter>(in);
  db::block::bloom::BloomFilter rec;
  if (rec.UnmarshalVT(in)) return 0;
  auto f = db::block::bloom::ParseFilter(&rec);
  if (!f || !*f) return 0;
  (void)(*f)->TestString("key");
  (*f)->AddString("key");
  if (!(*f)->TestString("key")) std::abort();
  auto again = db::block::bloom::NewBloom(&**f);
  if (!again || !db::block::bloom::ParseFilter(&*again)) std::abort();
  return 0;
}
