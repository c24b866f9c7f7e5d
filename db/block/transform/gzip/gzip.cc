#include "db/block/transform/gzip/gzip.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "db/block/transform/pool.h"

namespace db::block::transform::gzip {

using base::errors::Fail;

const Error ErrDecodedTooLarge =
    base::errors::Errorf("gzip decoded block exceeds max block size: {}", kMaxDecodedBlockSize);

namespace {

constexpr int kMinLevel = -2;
constexpr int kMaxLevel = 9;
// zlib takes at most this many bytes per call.
constexpr size_t kMaxPiece = size_t{1} << 30;

Error ZlibError(const z_stream& s, int ret) {
  if (ret == Z_MEM_ERROR) return base::errors::New("gzip: out of memory");
  if (s.msg != nullptr) return base::errors::Errorf("gzip: {}", s.msg);
  return base::errors::Errorf("gzip: zlib error {}", ret);
}

struct Writer {
  z_stream s{};
  gz_header header{};
  bool ok = false;

  explicit Writer(int level) {
    int zlevel = level;
    int strategy = Z_DEFAULT_STRATEGY;
    if (level == -2) {
      zlevel = 1;
      strategy = Z_HUFFMAN_ONLY;
    } else if (level == -1) {
      zlevel = Z_DEFAULT_COMPRESSION;
    }
    ok = deflateInit2(&s, zlevel, Z_DEFLATED, 15 + 16, 8, strategy) == Z_OK;
    header.os = 255;
  }
  ~Writer() {
    if (ok) deflateEnd(&s);
  }
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
};

struct Reader {
  z_stream s{};
  bool ok = false;
  Reader() { ok = inflateInit2(&s, 15 + 16) == Z_OK; }
  ~Reader() {
    if (ok) inflateEnd(&s);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
};

Pool<Writer>& WriterPool(int level) {
  static std::array<Pool<Writer>*, kMaxLevel - kMinLevel + 1> pools = [] {
    std::array<Pool<Writer>*, kMaxLevel - kMinLevel + 1> p{};
    for (int l = kMinLevel; l <= kMaxLevel; l++) {
      p[l - kMinLevel] = new Pool<Writer>([l] { return std::make_unique<Writer>(l); });
    }
    return p;
  }();
  return *pools[level - kMinLevel];
}

Pool<Reader>& ReaderPool() {
  static auto* pool = new Pool<Reader>([] { return std::make_unique<Reader>(); });
  return *pool;
}

// The extra-flags byte of the member header for a level.
char ExtraFlags(int level) {
  if (level == 9) return 2;
  if (level == 1) return 4;
  return 0;
}

}  // namespace

Error Validate(const Config* conf) {
  int32_t level = proto::runtime::OrDefault(conf).GetCompressionLevel();
  if (level != 0 && (level < kMinLevel || level > kMaxLevel)) {
    return base::errors::Errorf("gzip: invalid compression level: {}", level);
  }
  return nullptr;
}

int EffectiveCompressionLevel(const Config* conf) {
  int32_t level = proto::runtime::OrDefault(conf).GetCompressionLevel();
  return level == 0 ? -1 : level;
}

Result<std::shared_ptr<Gzip>> NewGzip(const Config* conf) {
  if (Error err = Validate(conf)) return Fail(err);
  return std::make_shared<Gzip>(EffectiveCompressionLevel(conf));
}

Result<std::string> Gzip::EncodeBlock(std::string_view data) const {
  auto w = WriterPool(level_).Get();
  if (!w->ok) {
    w.Discard();
    return Fail(base::errors::New("gzip: unable to start the compressor"));
  }
  z_stream& s = w->s;
  deflateReset(&s);
  deflateSetHeader(&s, &w->header);
  std::string out;
  out.resize(deflateBound(&s, static_cast<uLong>(std::min<size_t>(data.size(), ULONG_MAX))));
  s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  size_t in_left = data.size();
  size_t produced = 0;
  for (;;) {
    size_t piece = std::min(in_left, kMaxPiece);
    s.avail_in = static_cast<uInt>(piece);
    in_left -= piece;
    if (produced == out.size()) out.resize(out.size() * 2 + 64);
    size_t room = std::min(out.size() - produced, kMaxPiece);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    s.avail_out = static_cast<uInt>(room);
    int ret = deflate(&s, in_left == 0 ? Z_FINISH : Z_NO_FLUSH);
    produced += room - s.avail_out;
    in_left += s.avail_in;
    if (ret == Z_STREAM_END) break;
    if (ret != Z_OK && ret != Z_BUF_ERROR) {
      Error err = ZlibError(s, ret);
      w.Discard();
      return Fail(err);
    }
  }
  out.resize(produced);
  // zlib's choice of the extra flags differs for Huffman-only coding; the header states the
  // level's own.
  if (out.size() > 8) out[8] = ExtraFlags(level_);
  s.next_in = nullptr;
  s.next_out = nullptr;
  return out;
}

Result<std::string> Gzip::DecodeBlock(std::string_view data) const { return DecodeGzip(data); }

bool IsGzip(std::string_view data) {
  return data.size() >= 3 && static_cast<uint8_t>(data[0]) == 0x1F &&
         static_cast<uint8_t>(data[1]) == 0x8B && static_cast<uint8_t>(data[2]) == 0x08;
}

size_t DecodedSizeHint(std::string_view data) {
  if (data.size() < 18) return 0;
  const auto* t = reinterpret_cast<const uint8_t*>(data.data() + data.size() - 4);
  uint64_t stated =
      uint64_t{t[0]} | uint64_t{t[1]} << 8 | uint64_t{t[2]} << 16 | uint64_t{t[3]} << 24;
  uint64_t by_ratio = static_cast<uint64_t>(data.size()) * 1032;
  return static_cast<size_t>(std::min({by_ratio, stated, uint64_t{kMaxDecodedBlockSize}}));
}

Result<std::string> DecodeGzip(std::string_view data) {
  auto r = ReaderPool().Get();
  if (!r->ok) {
    r.Discard();
    return Fail(base::errors::New("gzip: unable to start the decompressor"));
  }
  z_stream& s = r->s;
  inflateReset(&s);
  constexpr size_t kLimit = kMaxDecodedBlockSize + 1;
  std::string out;
  out.resize(std::min(DecodedSizeHint(data) + 512, kLimit));
  size_t produced = 0;
  size_t in_left = data.size();
  const char* in = data.data();
  Error err;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= kLimit) {
        err = ErrDecodedTooLarge;
        break;
      }
      out.resize(std::min(out.size() * 2, kLimit));
    }
    size_t piece = std::min(in_left, kMaxPiece);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
    s.avail_in = static_cast<uInt>(piece);
    size_t room = std::min(out.size() - produced, kMaxPiece);
    s.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    s.avail_out = static_cast<uInt>(room);
    int ret = inflate(&s, Z_NO_FLUSH);
    size_t used = piece - s.avail_in;
    in += used;
    in_left -= used;
    produced += room - s.avail_out;
    if (produced >= kLimit) {
      err = ErrDecodedTooLarge;
      break;
    }
    if (ret == Z_STREAM_END) {
      if (in_left == 0) break;
      // Another member follows: it continues the same stream.
      inflateReset(&s);
      continue;
    }
    if (ret == Z_OK || ret == Z_BUF_ERROR) {
      if (s.avail_out > 0 && in_left == 0) {
        err = base::errors::New("unexpected EOF");
        break;
      }
      if (ret == Z_BUF_ERROR && s.avail_out > 0) {
        err = base::errors::New("unexpected EOF");
        break;
      }
      continue;
    }
    err = ZlibError(s, ret);
    break;
  }
  s.next_in = nullptr;
  s.next_out = nullptr;
  if (err) return Fail(err);
  out.resize(produced);
  return out;
}

StepFactoryPtr NewFactory() {
  return std::make_shared<ConfigStepFactory<GzipConfig>>(
      [](const Config* c) -> Result<StepPtr> {
        auto step = NewGzip(c);
        if (!step) return Fail(step.error());
        return StepPtr(std::move(*step));
      },
      [] {
        std::vector<Config> out(3);
        out[1].compression_level = 1;
        out[2].compression_level = 9;
        return out;
      });
}

}  // namespace db::block::transform::gzip
