// The block transform steps and the default world pipeline (S2 then AES-256-GCM) beside the bare
// library calls on the same bytes: zlib, liblz4, util/s2, zlib's CRC-32 and OpenSSL's GCM. The
// counter "ratio" is input bytes over stored bytes.
#include <benchmark/benchmark.h>
#include <lz4frame.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "bench/bench_data.h"
#include "db/block/transform/all/all.h"
#include "db/block/transform/blockenc/blockenc.h"
#include "db/block/transform/chksum/chksum.h"
#include "db/block/transform/gzip/gzip.h"
#include "db/block/transform/lz4/lz4.h"
#include "db/block/transform/s2/s2.h"
#include "db/util/blockenc/blockenc.h"
#include "util/s2/s2.h"

namespace {

namespace tf = db::block::transform;
namespace be = db::util::blockenc;

const std::string kKey(32, 'k');

const std::string& Input(const benchmark::State& state) {
  return bench_data::Data(bench_data::kText, static_cast<size_t>(state.range(0)));
}

void Label(benchmark::State& state, size_t in, size_t out) {
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(in));
  if (out > 0) state.counters["ratio"] = static_cast<double>(in) / static_cast<double>(out);
}

tf::TransformerPtr Pipeline(std::vector<bus::config::ConfigPtr> steps) {
  static auto set = tf::all::BuildFactorySet();
  auto conf = tf::NewConfig(steps);
  return *tf::NewTransformer(std::nullopt, set.get(), &*conf);
}

bus::config::ConfigPtr AesConfig() {
  tf::blockenc::Config c;
  c.block_enc = be::BlockEnc_AES_256_GCM;
  c.key = kKey;
  return std::make_shared<tf::blockenc::BlockEncConfig>(std::move(c));
}

tf::TransformerPtr WorldPipeline() {
  return Pipeline({std::make_shared<tf::s2::S2Config>(), AesConfig()});
}

// --- through the pipeline -------------------------------------------------------------------

void PipelineEncode(benchmark::State& state, const tf::TransformerPtr& x) {
  const std::string& in = Input(state);
  size_t out = 0;
  for (auto _ : state) {
    auto enc = x->Encode(in);
    out = enc->size();
    benchmark::DoNotOptimize(enc->data());
  }
  Label(state, in.size(), out);
}

void PipelineDecode(benchmark::State& state, const tf::TransformerPtr& x) {
  const std::string& in = Input(state);
  std::string enc = *x->Encode(in);
  for (auto _ : state) {
    auto dec = x->Decode(enc);
    benchmark::DoNotOptimize(dec->data());
  }
  Label(state, in.size(), enc.size());
}

void WorldEncode(benchmark::State& s) { PipelineEncode(s, WorldPipeline()); }
void WorldDecode(benchmark::State& s) { PipelineDecode(s, WorldPipeline()); }
void S2StepEncode(benchmark::State& s) {
  PipelineEncode(s, Pipeline({std::make_shared<tf::s2::S2Config>()}));
}
void S2StepDecode(benchmark::State& s) {
  PipelineDecode(s, Pipeline({std::make_shared<tf::s2::S2Config>()}));
}
void GzipStepEncode(benchmark::State& s) {
  PipelineEncode(s, Pipeline({std::make_shared<tf::gzip::GzipConfig>()}));
}
void GzipStepDecode(benchmark::State& s) {
  PipelineDecode(s, Pipeline({std::make_shared<tf::gzip::GzipConfig>()}));
}
void LZ4StepEncode(benchmark::State& s) {
  PipelineEncode(s, Pipeline({std::make_shared<tf::lz4::LZ4Config>()}));
}
void LZ4StepDecode(benchmark::State& s) {
  PipelineDecode(s, Pipeline({std::make_shared<tf::lz4::LZ4Config>()}));
}
void ChksumStepEncode(benchmark::State& s) {
  PipelineEncode(s, Pipeline({std::make_shared<tf::chksum::ChksumConfig>()}));
}
void ChksumStepDecode(benchmark::State& s) {
  PipelineDecode(s, Pipeline({std::make_shared<tf::chksum::ChksumConfig>()}));
}
void AesStepEncode(benchmark::State& s) { PipelineEncode(s, Pipeline({AesConfig()})); }
void AesStepDecode(benchmark::State& s) { PipelineDecode(s, Pipeline({AesConfig()})); }

// --- the bare library calls -----------------------------------------------------------------

struct Gcm {
  EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
  EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
  Gcm() {
    EVP_EncryptInit_ex(enc, EVP_aes_256_gcm(), nullptr,
                       reinterpret_cast<const uint8_t*>(kKey.data()), nullptr);
    EVP_DecryptInit_ex(dec, EVP_aes_256_gcm(), nullptr,
                       reinterpret_cast<const uint8_t*>(kKey.data()), nullptr);
  }
  ~Gcm() {
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
  }
  // nonce (12), ciphertext, tag (16); with derive the nonce is the keyed hash the step uses.
  std::string Seal(std::string_view in, bool derive) {
    std::string out(in.size() + 28, '\0');
    auto* p = reinterpret_cast<uint8_t*>(out.data());
    if (derive) {
      be::DeriveNonceSHA256(
          std::span<const uint8_t, 32>(reinterpret_cast<const uint8_t*>(kKey.data()), 32), in,
          std::span<uint8_t>(p, 12));
    }
    int n = 0;
    EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, p);
    EVP_EncryptUpdate(enc, p + 12, &n, reinterpret_cast<const uint8_t*>(in.data()),
                      static_cast<int>(in.size()));
    EVP_EncryptFinal_ex(enc, p + 12 + n, &n);
    EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_GCM_GET_TAG, 16, p + 12 + in.size());
    return out;
  }
  std::string Open(std::string_view in) {
    std::string out(in.size() - 28, '\0');
    const auto* p = reinterpret_cast<const uint8_t*>(in.data());
    int n = 0;
    EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, p);
    EVP_DecryptUpdate(dec, reinterpret_cast<uint8_t*>(out.data()), &n, p + 12,
                      static_cast<int>(out.size()));
    EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_GCM_SET_TAG, 16, const_cast<uint8_t*>(p + in.size() - 16));
    EVP_DecryptFinal_ex(dec, reinterpret_cast<uint8_t*>(out.data()) + n, &n);
    return out;
  }
};

void BareWorldEncode(benchmark::State& state, bool derive) {
  const std::string& in = Input(state);
  Gcm gcm;
  size_t out = 0;
  for (auto _ : state) {
    auto s2 = util::s2::Encode(in);
    auto sealed = gcm.Seal(*s2, derive);
    out = sealed.size();
    benchmark::DoNotOptimize(sealed.data());
  }
  Label(state, in.size(), out);
}
void BareWorldEncodeWithNonce(benchmark::State& s) { BareWorldEncode(s, true); }
void BareWorldEncodeFixedNonce(benchmark::State& s) { BareWorldEncode(s, false); }

void BareWorldDecode(benchmark::State& state) {
  const std::string& in = Input(state);
  Gcm gcm;
  std::string sealed = gcm.Seal(*util::s2::Encode(in), true);
  for (auto _ : state) {
    auto plain = gcm.Open(sealed);
    auto dec = util::s2::Decode(plain, tf::kMaxDecodedBlockSize);
    benchmark::DoNotOptimize(dec->data());
  }
  Label(state, in.size(), sealed.size());
}

void BareS2Encode(benchmark::State& state) {
  const std::string& in = Input(state);
  for (auto _ : state) benchmark::DoNotOptimize(util::s2::Encode(in)->data());
  Label(state, in.size(), 0);
}
void BareS2Decode(benchmark::State& state) {
  const std::string& in = Input(state);
  std::string enc = *util::s2::Encode(in);
  for (auto _ : state)
    benchmark::DoNotOptimize(util::s2::Decode(enc, tf::kMaxDecodedBlockSize)->data());
  Label(state, in.size(), enc.size());
}

void BareGzipEncode(benchmark::State& state) {
  const std::string& in = Input(state);
  z_stream s{};
  deflateInit2(&s, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&s, in.size()), '\0');
  for (auto _ : state) {
    deflateReset(&s);
    s.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    s.avail_in = static_cast<uInt>(in.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    deflate(&s, Z_FINISH);
    benchmark::DoNotOptimize(out.data());
  }
  deflateEnd(&s);
  Label(state, in.size(), 0);
}
void BareGzipDecode(benchmark::State& state) {
  const std::string& in = Input(state);
  std::string enc = *tf::gzip::Gzip(-1).EncodeBlock(in);
  z_stream s{};
  inflateInit2(&s, 15 + 16);
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    inflateReset(&s);
    s.next_in = reinterpret_cast<Bytef*>(enc.data());
    s.avail_in = static_cast<uInt>(enc.size());
    s.next_out = reinterpret_cast<Bytef*>(out.data());
    s.avail_out = static_cast<uInt>(out.size());
    inflate(&s, Z_FINISH);
    benchmark::DoNotOptimize(out.data());
  }
  inflateEnd(&s);
  Label(state, in.size(), enc.size());
}

void BareLZ4Encode(benchmark::State& state) {
  const std::string& in = Input(state);
  LZ4F_preferences_t prefs{};
  prefs.frameInfo.blockSizeID = LZ4F_max4MB;
  prefs.frameInfo.contentChecksumFlag = LZ4F_contentChecksumEnabled;
  prefs.frameInfo.contentSize = in.size();
  std::string out(LZ4F_compressFrameBound(in.size(), &prefs), '\0');
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        LZ4F_compressFrame(out.data(), out.size(), in.data(), in.size(), &prefs));
  }
  Label(state, in.size(), 0);
}
void BareLZ4Decode(benchmark::State& state) {
  const std::string& in = Input(state);
  std::string enc = *tf::lz4::LZ4(tf::lz4::Options{}).EncodeBlock(in);
  LZ4F_dctx* ctx = nullptr;
  LZ4F_createDecompressionContext(&ctx, LZ4F_VERSION);
  std::string out(in.size(), '\0');
  for (auto _ : state) {
    size_t dst = out.size(), src = enc.size();
    LZ4F_resetDecompressionContext(ctx);
    LZ4F_decompress(ctx, out.data(), &dst, enc.data(), &src, nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  LZ4F_freeDecompressionContext(ctx);
  Label(state, in.size(), enc.size());
}

void BareCRC32(benchmark::State& state) {
  const std::string& in = Input(state);
  for (auto _ : state) {
    benchmark::DoNotOptimize(
        crc32(0, reinterpret_cast<const Bytef*>(in.data()), static_cast<uInt>(in.size())));
  }
  Label(state, in.size(), 0);
}

void BareAesEncode(benchmark::State& state) {
  const std::string& in = Input(state);
  Gcm gcm;
  for (auto _ : state) benchmark::DoNotOptimize(gcm.Seal(in, true).data());
  Label(state, in.size(), 0);
}
void BareAesDecode(benchmark::State& state) {
  const std::string& in = Input(state);
  Gcm gcm;
  std::string sealed = gcm.Seal(in, true);
  for (auto _ : state) benchmark::DoNotOptimize(gcm.Open(sealed).data());
  Label(state, in.size(), 0);
}

void Sizes(benchmark::internal::Benchmark* b) { b->Arg(64 << 10)->Arg(1 << 20); }

}  // namespace

BENCHMARK(WorldEncode)->Apply(Sizes);
BENCHMARK(BareWorldEncodeWithNonce)->Apply(Sizes);
BENCHMARK(BareWorldEncodeFixedNonce)->Apply(Sizes);
BENCHMARK(WorldDecode)->Apply(Sizes);
BENCHMARK(BareWorldDecode)->Apply(Sizes);
BENCHMARK(S2StepEncode)->Apply(Sizes);
BENCHMARK(BareS2Encode)->Apply(Sizes);
BENCHMARK(S2StepDecode)->Apply(Sizes);
BENCHMARK(BareS2Decode)->Apply(Sizes);
BENCHMARK(GzipStepEncode)->Apply(Sizes);
BENCHMARK(BareGzipEncode)->Apply(Sizes);
BENCHMARK(GzipStepDecode)->Apply(Sizes);
BENCHMARK(BareGzipDecode)->Apply(Sizes);
BENCHMARK(LZ4StepEncode)->Apply(Sizes);
BENCHMARK(BareLZ4Encode)->Apply(Sizes);
BENCHMARK(LZ4StepDecode)->Apply(Sizes);
BENCHMARK(BareLZ4Decode)->Apply(Sizes);
BENCHMARK(ChksumStepEncode)->Apply(Sizes);
BENCHMARK(ChksumStepDecode)->Apply(Sizes);
BENCHMARK(BareCRC32)->Apply(Sizes);
BENCHMARK(AesStepEncode)->Apply(Sizes);
BENCHMARK(BareAesEncode)->Apply(Sizes);
BENCHMARK(AesStepDecode)->Apply(Sizes);
BENCHMARK(BareAesDecode)->Apply(Sizes);
