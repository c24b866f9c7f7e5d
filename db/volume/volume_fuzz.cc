// Reads arbitrary bytes as a volume's information record, as another process sends it, in its
// binary (first byte even) or JSON form; whatever reads must write a form that reads back to
// itself, and its peer id and public key texts are parsed as a receiver would.
#include <cstddef>
#include <cstdint>

#include "db/volume/volume.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  proto::testing::FuzzEitherForm<db::volume::VolumeInfo>(data, size);
  if (size == 0) return 0;
  std::string_view in(reinterpret_cast<const char*>(data) + 1, size - 1);
  db::volume::VolumeInfo info;
  base::errors::Error err = data[0] % 2 == 0 ? info.UnmarshalVT(in) : info.UnmarshalJSON(in);
  if (err) return 0;
  (void)db::volume::Validate(&info);
  (void)db::volume::ParseToPeer(&info);
  return 0;
}
