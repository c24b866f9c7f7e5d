// Stored pages and nodes are outside input: every decoder must end with a value or an error.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/kvtx/block/iavl/iavl.h"
#include "db/kvtx/block/okra/internal.h"

using namespace db::kvtx::block;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  okra::FlatPage flat;
  if (!flat.UnmarshalDecodedBlock(in) && !flat.ValidateDecodedBlock()) {
    for (size_t i = 0; i < flat.Len(); ++i) (void)flat.View(flat.At(i).key);
    (void)flat.SearchEntry("m");
    (void)flat.GetBlockRefs();
  }
  okra::PageBlock page;
  if (!page.UnmarshalDecodedBlock(in) && !page.ValidateDecodedBlock()) {
    // A valid page decodes the same way in place, and passes the same rules.
    if (flat.UnmarshalDecodedBlock(in) || flat.ValidateDecodedBlock()) __builtin_trap();
    (void)okra::HashPage(&page.rec);
    (void)okra::SearchEntry(page.rec, "m");
  }
  okra::Root root;
  if (!root.UnmarshalVT(in)) (void)okra::Validate(&root);
  iavl::NodeBlock node;
  if (!node.UnmarshalVT(in)) (void)node.Validate();
  return 0;
}
