#include "db/block/transform/lz4/lz4.h"

#include <lz4frame.h>

#include <algorithm>

#include "db/block/transform/pool.h"

namespace db::block::transform::lz4 {

using base::errors::Fail;

const Error ErrDecodedTooLarge =
    base::errors::Errorf("lz4 decoded block exceeds max block size: {}", kMaxDecodedBlockSize);

namespace {

Error FrameError(size_t code) { return base::errors::Errorf("lz4: {}", LZ4F_getErrorName(code)); }

LZ4F_blockSizeID_t BlockSizeID(size_t size) {
  switch (size) {
    case 65536:
      return LZ4F_max64KB;
    case 262144:
      return LZ4F_max256KB;
    case 1048576:
      return LZ4F_max1MB;
    default:
      return LZ4F_max4MB;
  }
}

struct CompressionContext {
  LZ4F_cctx* ctx = nullptr;
  CompressionContext() { (void)LZ4F_createCompressionContext(&ctx, LZ4F_VERSION); }
  ~CompressionContext() { LZ4F_freeCompressionContext(ctx); }
  CompressionContext(const CompressionContext&) = delete;
  CompressionContext& operator=(const CompressionContext&) = delete;
};

Pool<CompressionContext>& CompressionContexts() {
  static auto* pool =
      new Pool<CompressionContext>([] { return std::make_unique<CompressionContext>(); });
  return *pool;
}

struct DecompressionContext {
  LZ4F_dctx* ctx = nullptr;
  DecompressionContext() { (void)LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION); }
  ~DecompressionContext() { LZ4F_freeDecompressionContext(ctx); }
  DecompressionContext(const DecompressionContext&) = delete;
  DecompressionContext& operator=(const DecompressionContext&) = delete;
};

}  // namespace

Result<size_t> ToBlockSize(BlockSize v) {
  switch (v) {
    case BlockSize_4MB:
      return 4194304;
    case BlockSize_64KB:
      return 65536;
    case BlockSize_256KB:
      return 262144;
    case BlockSize_1MB:
      return 1048576;
    default:
      return Fail(base::errors::Errorf("lz4: invalid block size: {}", static_cast<int32_t>(v)));
  }
}

Result<int> ToCompressionLevel(uint32_t level) {
  if (level == 0) return 0;
  if (level > 9) return Fail(base::errors::Errorf("lz4: invalid compression level: {}", level));
  // Levels 1 to 9 take the high-compression encoder's levels 4 to 12, each searching harder.
  return static_cast<int>(level) + 3;
}

Error Validate(const Config* conf) {
  const Config& c = proto::runtime::OrDefault(conf);
  if (auto bs = ToBlockSize(c.GetBlockSize()); !bs) return bs.error();
  if (auto lv = ToCompressionLevel(c.GetCompressionLevel()); !lv) return lv.error();
  return nullptr;
}

Result<Options> ToOptions(const Config* conf) {
  const Config& c = proto::runtime::OrDefault(conf);
  auto bs = ToBlockSize(c.GetBlockSize());
  if (!bs) return Fail(bs.error());
  auto lv = ToCompressionLevel(c.GetCompressionLevel());
  if (!lv) return Fail(lv.error());
  return Options{.block_size = *bs,
                 .block_checksum = c.GetBlockChecksum(),
                 .content_checksum = !c.GetDisableChecksum(),
                 .level = *lv};
}

Result<std::shared_ptr<LZ4>> NewLZ4(const Config* conf) {
  if (Error err = Validate(conf)) return Fail(err);
  auto opts = ToOptions(conf);
  if (!opts) return Fail(opts.error());
  return std::make_shared<LZ4>(*opts);
}

Result<std::string> LZ4::EncodeBlock(std::string_view data) const {
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = BlockSizeID(opts_.block_size);
  prefs.frameInfo.blockMode = LZ4F_blockLinked;
  prefs.frameInfo.contentChecksumFlag =
      opts_.content_checksum ? LZ4F_contentChecksumEnabled : LZ4F_noContentChecksum;
  prefs.frameInfo.blockChecksumFlag =
      opts_.block_checksum ? LZ4F_blockChecksumEnabled : LZ4F_noBlockChecksum;
  prefs.frameInfo.contentSize = data.size();
  prefs.compressionLevel = opts_.level;
  prefs.autoFlush = 1;
  // The streaming calls keep the configured block size; the one-shot call would shrink it to
  // fit the input.
  auto cctx = CompressionContexts().Get();
  if (!cctx || cctx->ctx == nullptr) {
    cctx.Discard();
    return Fail(base::errors::New("lz4: unable to start the compressor"));
  }
  std::string out;
  out.resize(LZ4F_HEADER_SIZE_MAX + LZ4F_compressBound(data.size(), &prefs));
  auto* dst = reinterpret_cast<uint8_t*>(out.data());
  size_t pos = LZ4F_compressBegin(cctx->ctx, dst, out.size(), &prefs);
  if (LZ4F_isError(pos)) return Fail(FrameError(pos));
  if (!data.empty()) {
    size_t n = LZ4F_compressUpdate(cctx->ctx, dst + pos, out.size() - pos, data.data(), data.size(),
                                   nullptr);
    if (LZ4F_isError(n)) {
      cctx.Discard();
      return Fail(FrameError(n));
    }
    pos += n;
  }
  size_t end = LZ4F_compressEnd(cctx->ctx, dst + pos, out.size() - pos, nullptr);
  if (LZ4F_isError(end)) {
    cctx.Discard();
    return Fail(FrameError(end));
  }
  out.resize(pos + end);
  return out;
}

Result<std::string> LZ4::DecodeBlock(std::string_view data) const { return DecodeFrames(data); }

namespace {

Pool<DecompressionContext>& DecompressionContexts() {
  static auto* pool =
      new Pool<DecompressionContext>([] { return std::make_unique<DecompressionContext>(); });
  return *pool;
}

Result<std::string> DecodeFramesWith(LZ4F_dctx* ctx, std::string_view data) {
  constexpr size_t kLimit = kMaxDecodedBlockSize;
  std::string out;
  size_t produced = 0;
  const char* in = data.data();
  size_t in_left = data.size();
  if (in_left == 0) return Fail(base::errors::New("unexpected EOF"));
  while (in_left > 0) {
    // Read the frame's descriptor first: a stated content size sizes the output once, and a
    // size above the limit is refused before anything is allocated.
    LZ4F_frameInfo_t info{};
    size_t used = in_left;
    size_t hint = LZ4F_getFrameInfo(ctx, &info, in, &used);
    if (LZ4F_isError(hint)) return Fail(FrameError(hint));
    in += used;
    in_left -= used;
    if (info.contentSize > kLimit - produced) return Fail(ErrDecodedTooLarge);
    // One byte more than the stated size leaves room while the frame's end is read, so the
    // buffer never has to grow for it.
    size_t want = info.contentSize > 0
                      ? produced + static_cast<size_t>(info.contentSize) + 1
                      : std::min(kLimit, std::max(produced + in_left * 2, produced + 4096));
    if (out.size() < want) out.resize(want);
    for (;;) {
      if (produced == out.size()) {
        // One byte past the limit tells a block of exactly the limit from a larger one.
        if (out.size() > kLimit) return Fail(ErrDecodedTooLarge);
        out.resize(std::min(kLimit + 1, std::max(out.size() * 2, out.size() + 4096)));
      }
      size_t dst_size = out.size() - produced;
      size_t src_size = in_left;
      size_t ret = LZ4F_decompress(ctx, out.data() + produced, &dst_size, in, &src_size, nullptr);
      if (LZ4F_isError(ret)) return Fail(FrameError(ret));
      produced += dst_size;
      if (produced > kLimit) return Fail(ErrDecodedTooLarge);
      in += src_size;
      in_left -= src_size;
      if (ret == 0) break;  // the frame is complete
      // With room left and nothing more to read, the frame is cut short; a call that moves
      // nothing with room and input left would never end.
      if (produced < out.size() && (in_left == 0 || (src_size == 0 && dst_size == 0))) {
        return Fail(base::errors::New("unexpected EOF"));
      }
    }
    // Another frame may follow; it continues the same stream.
    LZ4F_resetDecompressionContext(ctx);
  }
  out.resize(produced);
  return out;
}

}  // namespace

Result<std::string> DecodeFrames(std::string_view data) {
  auto lease = DecompressionContexts().Get();
  if (!lease || lease->ctx == nullptr) {
    lease.Discard();
    return Fail(base::errors::New("lz4: unable to start the decompressor"));
  }
  auto out = DecodeFramesWith(lease->ctx, data);
  // A context left inside a frame keeps state that a reset does not clear (the remaining
  // content size): it is dropped, not reused. A context whose frames all ended is reset above.
  if (!out) lease.Discard();
  return out;
}

StepFactoryPtr NewFactory() {
  return std::make_shared<ConfigStepFactory<LZ4Config>>(
      [](const Config* c) -> Result<StepPtr> {
        auto step = NewLZ4(c);
        if (!step) return Fail(step.error());
        return StepPtr(std::move(*step));
      },
      [] {
        std::vector<Config> out(5);
        out[1].compression_level = 9;
        out[2].disable_checksum = true;
        out[3].block_checksum = true;
        out[4].block_size = BlockSize_64KB;
        out[4].compression_level = 9;
        return out;
      });
}

}  // namespace db::block::transform::lz4
