// Feeds arbitrary bytes to the readers of what other peers, pack files and stores hand us: block
// references (binary, text and JSON forms), stored-block envelopes and put options. Whatever
// decodes must encode again and decode back to an equal record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "db/block/block.h"
#include "db/block/pool.h"

namespace {

template <class R>
void RoundTrip(std::string_view in) {
  R rec;
  if (rec.UnmarshalVT(in)) return;
  std::string again = rec.MarshalVT();
  R back;
  if (back.UnmarshalVT(again) || !back.EqualVT(rec)) std::abort();
  (void)rec.MarshalJSON();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace db::block;
  std::string_view in(reinterpret_cast<const char*>(data), size);

  RoundTrip<BlockRef>(in);
  RoundTrip<BlockObject>(in);
  RoundTrip<PutOpts>(in);

  BlockRef ref;
  if (!ref.UnmarshalVT(in)) {
    (void)Validate(&ref, true);
    (void)VerifyData(&ref, in, true);
    (void)MarshalLog(&ref);
  }
  if (auto stored = DecodeBlockObject(in))
    (void)EncodeBlockObject(stored->Data, stored->Refs, stored->RefsKnown);
  (void)UnmarshalBlockRefB58(in);
  PutOpts opts;
  if (!UnmarshalB58(&opts, in)) (void)Validate(&opts);
  BlockRef from_json;
  (void)from_json.UnmarshalJSON(in);
  PutOpts opts_json;
  (void)opts_json.UnmarshalJSON(in);

  // The cache reads digests out of ref keys.
  std::string_view digest = BlockRefDigestKey(in);
  if (digest.size() > in.size()) std::abort();
  (void)BlockRemovalStripeForDigest(digest);
  return 0;
}
