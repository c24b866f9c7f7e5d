// Reads arbitrary bytes as a file-system error record; whatever reads must write a form that
// reads back to itself, and turning it into an error and back keeps its kind.
#include <cstddef>
#include <cstdint>

#include "db/unixfs/errors/errors.h"
#include "proto/testing/fuzz.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  proto::testing::FuzzEitherForm<db::unixfs::errors::UnixFSError>(data, size);
  if (size == 0) return 0;
  db::unixfs::errors::UnixFSError rec;
  if (rec.UnmarshalVT(std::string_view(reinterpret_cast<const char*>(data), size))) return 0;
  auto back = db::unixfs::errors::NewUnixFSError(db::unixfs::errors::ToGoError(&rec));
  int k = rec.error_type;
  if (k >= db::unixfs::errors::FS_NOT_FOUND && k <= db::unixfs::errors::CROSS_FS_RENAME) {
    PROTO_FUZZ_CHECK(back && back->error_type == k);
  }
  return 0;
}
