// The stored head state and the controller's configuration read from any bytes: reading must not
// crash, overrun or leak, what reads writes back to itself, and a head-state replacement over
// stored bytes either fails or gives bytes that read back as the new head.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "db/world/block/engine/controller.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  namespace eng = db::world::block::engine;
  switch (data[0] % 3) {
    case 0:
      proto::testing::FuzzBinary<eng::HeadState>(in);
      break;
    case 1:
      proto::testing::FuzzBinary<eng::Config>(in);
      break;
    default: {
      db::world::ObjectRef next;
      next.bucket_id = "w";
      auto out = eng::ReplaceHeadState(std::string(in), nullptr, next);
      if (out) {
        eng::HeadState st;
        if (st.UnmarshalVT(*out) || !eng::HeadRefsEqual(st.head_ref.get(), &next)) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}
