// Parsing any text term must not fail, and the written form of a parsed value must parse back to
// the same value.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/world/graph.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = db::world::ParseGraphValue(text);
  if (text.empty() != !v.has_value()) std::abort();
  auto again = db::world::ParseGraphValue(db::world::GraphValueText(v));
  if (again != v) std::abort();
  (void)db::world::GraphValueToKey(text);
  db::world::GraphQuad q;
  q.subject = std::string(text);
  q.predicate = "<p>";
  q.obj = std::string(text);
  (void)db::world::GraphQuadToCayleyQuad(&q, true);
  return 0;
}
