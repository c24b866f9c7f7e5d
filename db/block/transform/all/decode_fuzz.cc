// Decodes arbitrary stored bytes through each standard pipeline (the first input byte picks
// one); whatever decodes must encode and decode back to itself. Stored blocks come from peers,
// packs and files, so no input may crash, hang or allocate past the decoded-size limit.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "db/block/transform/all/all.h"
#include "db/block/transform/blockenc/blockenc.h"
#include "db/block/transform/chksum/chksum.h"
#include "db/block/transform/gzip/gzip.h"
#include "db/block/transform/lz4/lz4.h"
#include "db/block/transform/s2/s2.h"

namespace {

using namespace db::block::transform;

std::vector<TransformerPtr> BuildPipelines() {
  auto set = all::BuildFactorySet();
  std::vector<std::vector<bus::config::ConfigPtr>> lists;
  for (const auto& f : all::BuildStepFactories()) {
    for (auto& c : f->ConstructMockConfig()) {
      if (auto* be = dynamic_cast<blockenc::BlockEncConfig*>(c.get())) {
        be->rec.key = std::string(32, 'k');  // a fixed key, so seeds stay meaningful
      }
      lists.push_back({c});
    }
  }
  blockenc::Config aes;
  aes.block_enc = db::util::blockenc::BlockEnc_AES_256_GCM;
  aes.key = std::string(32, 'k');
  lists.push_back(
      {std::make_shared<s2::S2Config>(), std::make_shared<blockenc::BlockEncConfig>(aes)});
  lists.push_back({std::make_shared<gzip::GzipConfig>(), std::make_shared<chksum::ChksumConfig>()});
  lists.push_back({std::make_shared<lz4::LZ4Config>(), std::make_shared<chksum::ChksumConfig>()});
  std::vector<TransformerPtr> out;
  for (const auto& l : lists) {
    auto conf = NewConfig(l);
    if (!conf) std::abort();
    auto x = NewTransformer(std::nullopt, set.get(), &*conf);
    if (!x) std::abort();
    out.push_back(*x);
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::vector<TransformerPtr> pipelines = BuildPipelines();
  if (size == 0) return 0;
  const auto& x = pipelines[data[0] % pipelines.size()];
  std::string_view stored(reinterpret_cast<const char*>(data + 1), size - 1);
  auto decoded = x->Decode(stored);
  if (!decoded) return 0;
  if (decoded->size() > kMaxDecodedBlockSize) std::abort();
  auto again = x->Encode(*decoded);
  if (!again) std::abort();
  auto back = x->Decode(*again);
  if (!back || *back != *decoded) std::abort();
  return 0;
}
