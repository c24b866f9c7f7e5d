// Reads arbitrary bytes as the records of the older quad-store reference graph and migrates
// them, as opening an old volume does: the records are split from the input as (id byte, length
// byte, bytes) triples and stored under "gc/l/<id>" of a format-1 store. A migration that
// succeeds leaves no record behind; one that fails leaves the store at its old version.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "db/kvtx/inmem/inmem.h"
#include "db/store/kvkey/kvkey.h"
#include "db/volume/common/kvtx/volume.h"

namespace {

std::optional<std::string> QuadFuzzGet(::db::kvtx::Store& kv, const std::string& key) {
  const auto ctx = base::context::Background();
  auto tx = kv.NewTransaction(ctx, false);
  if (!tx) std::abort();
  auto v = (*tx)->Get(ctx, key);
  (*tx)->Discard();
  if (!v) std::abort();
  return *v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto ctx = base::context::Background();
  auto kv = std::make_shared<::db::kvtx::inmem::Store>();
  db::store::kvkey::KVKey key(std::make_shared<const db::store::kvkey::Config>(
      db::store::kvkey::DefaultConfig()));
  {
    auto tx = kv->NewTransaction(ctx, true);
    if (!tx) std::abort();
    (void)(*tx)->Set(ctx, "h/format", "1");
    for (size_t i = 0; i + 2 <= size;) {
      std::string id = std::to_string(data[i]);
      size_t n = std::min<size_t>(data[i + 1], size - i - 2);
      std::string value(reinterpret_cast<const char*>(data + i + 2), n);
      (void)(*tx)->Set(ctx, "gc/l/" + id, value);
      i += 2 + n;
    }
    if ((*tx)->Commit(ctx)) std::abort();
  }
  auto v = db::volume::common::kvtx::UpgradeFormat(ctx, *kv, key, false);
  if (v) {
    auto tx = kv->NewTransaction(ctx, false);
    bool left = false;
    (void)(*tx)->ScanPrefixKeys(ctx, "gc/", [&](std::string_view) {
      left = true;
      return base::errors::Error();
    });
    (*tx)->Discard();
    if (left) std::abort();  // a finished migration leaves no quad record
  } else if (QuadFuzzGet(*kv, "h/format") != std::optional<std::string>("1")) {
    std::abort();  // a failed migration keeps the old version
  }
  return 0;
}
