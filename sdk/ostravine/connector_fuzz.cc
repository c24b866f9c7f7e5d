// Fuzz target for the connector state reader: the state comes from the core plugin, another
// process. Whatever the bytes, reading must not crash, overrun or allocate beyond the input; a
// state that was read writes bytes that read back to an equal state, and its copy is equal.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "sdk/ostravine/connector.pb.h"
#include "sdk/ostravine/host.h"

namespace {

#define Check(ok)                                                           \
  do {                                                                      \
    if (!(ok)) {                                                            \
      std::fprintf(stderr, "check failed at line %d: %s\n", __LINE__, #ok); \
      __builtin_trap();                                                     \
    }                                                                       \
  } while (0)

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  ostravine::NativeConnectorState state;
  if (state.UnmarshalVT(in)) return 0;
  std::string out = state.MarshalVT();
  Check(out.size() == state.SizeVT());
  ostravine::NativeConnectorState again;
  Check(!again.UnmarshalVT(out));
  Check(again.MarshalVT() == out);
  Check(state.CloneVT().MarshalVT() == out);
  (void)state.String();
  (void)state.MarshalJSON();
  (void)ostravine::Operation(state.operation.get());
  (void)ostravine::Status(state.GetOperation().GetHostState().preparation.get());
  return 0;
}
