// Reads arbitrary bytes as a volume file of the older format, as the conversion meets a file on
// disk: every page, element and bucket record read must stay inside the file, and the walk must
// end, whatever the bytes claim.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>

#include "base/testing/tempdir.h"
#include "db/volume/q9db/legacy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::string path = base::testing::ProcessDir("ost-legacy-fuzz") + "/input";
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)db::volume::q9db::IsLegacyFile(path);
  auto store = db::volume::q9db::LegacyStore::Open(path);
  if (!store) return 0;
  size_t pairs = 0;
  (void)store->ForEach(db::volume::q9db::kLegacyBucket,
                       [&](std::string_view, std::string_view) -> base::errors::Error {
                         ++pairs;
                         return nullptr;
                       });
  return 0;
}
