// Sorted key-value file: point lookups and prefix scans against tinycdb (a constant database,
// hash-indexed, read through mmap) on the same keys and values. Both read from the page cache.
#include <benchmark/benchmark.h>
#include <cdb.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "tabvat/tabvat.h"

namespace {

std::string Key(uint64_t i) { return fmt::format("h/b/{:016x}", i * 0x9E3779B97F4A7C15ull); }

class StringWriter final : public base::conn::Writer {
 public:
  base::conn::IoResult Write(std::span<const uint8_t> d) override {
    out.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), nullptr};
  }
  std::string out;
};

class StringReader final : public base::conn::Reader {
 public:
  explicit StringReader(std::string_view d) : d_(d) {}
  base::conn::IoResult Read(std::span<uint8_t> buf) override {
    if (d_.empty()) return {0, base::conn::Eof()};
    size_t n = std::min(buf.size(), d_.size());
    std::memcpy(buf.data(), d_.data(), n);
    d_.remove_prefix(n);
    return {n, nullptr};
  }

 private:
  std::string_view d_;
};

struct Files {
  std::string tabvat;
  std::shared_ptr<tabvat::ReaderAt> src;
  tabvat::TabvatReader reader;
  int cdb_fd = -1;
  struct cdb cdb {};
  std::vector<std::string> keys;
};

Files& Get(int64_t n) {
  static std::map<int64_t, std::unique_ptr<Files>> cache;
  auto& f = cache[n];
  if (f) return *f;
  f = std::make_unique<Files>();
  std::string value(100, 'v');
  StringWriter out;
  tabvat::TabvatWriter w(out);
  char path[] = "/tmp/tabvat_bench_XXXXXX";
  int fd = mkstemp(path);
  unlink(path);
  struct cdb_make mk;
  cdb_make_start(&mk, fd);
  for (int64_t i = 0; i < n; i++) {
    f->keys.push_back(Key(i));
    StringReader src(value);
    (void)w.WriteValue(f->keys.back(), src);
    cdb_make_add(&mk, f->keys.back().data(), f->keys.back().size(), value.data(), value.size());
  }
  (void)w.Close();
  cdb_make_finish(&mk);
  f->tabvat = std::move(out.out);
  f->src = std::make_shared<tabvat::BytesReaderAt>(f->tabvat);
  f->reader = std::move(*tabvat::BuildReader(f->src, f->tabvat.size()));
  f->cdb_fd = fd;
  cdb_init(&f->cdb, fd);
  return *f;
}

void BM_TabvatGet(benchmark::State& state) {
  Files& f = Get(state.range(0));
  std::mt19937_64 rng(1);
  for (auto _ : state) {
    auto r = f.reader.Get(f.keys[rng() % f.keys.size()]);
    benchmark::DoNotOptimize(r.value.data());
  }
}

void BM_CdbGet(benchmark::State& state) {
  Files& f = Get(state.range(0));
  std::mt19937_64 rng(1);
  std::string v;
  for (auto _ : state) {
    const std::string& k = f.keys[rng() % f.keys.size()];
    if (cdb_find(&f.cdb, k.data(), k.size()) > 0) {
      v.resize(cdb_datalen(&f.cdb));
      cdb_read(&f.cdb, v.data(), v.size(), cdb_datapos(&f.cdb));
    }
    benchmark::DoNotOptimize(v.data());
  }
}

// All keys under a 2-hex-digit prefix: 1/256 of the file (a prefix scan cdb cannot do).
void BM_TabvatScanPrefix(benchmark::State& state) {
  Files& f = Get(state.range(0));
  int p = 0;
  int64_t items = 0;
  for (auto _ : state) {
    std::string prefix = fmt::format("h/b/{:02x}", p++ & 0xff);
    (void)f.reader.ScanPrefix(prefix, [&](std::string_view, std::string_view v) {
      benchmark::DoNotOptimize(v.data());
      items++;
      return tabvat::Error();
    });
  }
  state.SetItemsProcessed(items);
}

// The nearest cdb can come: look up each of the same keys one by one.
void BM_CdbGetSameKeys(benchmark::State& state) {
  Files& f = Get(state.range(0));
  std::vector<std::string> sorted = f.keys;
  std::sort(sorted.begin(), sorted.end());
  int p = 0;
  int64_t items = 0;
  std::string v;
  for (auto _ : state) {
    std::string prefix = fmt::format("h/b/{:02x}", p++ & 0xff);
    auto it = std::lower_bound(sorted.begin(), sorted.end(), prefix);
    state.PauseTiming();
    std::vector<std::string> batch;
    for (; it != sorted.end() && it->starts_with(prefix); ++it) batch.push_back(*it);
    state.ResumeTiming();
    for (const auto& k : batch) {
      if (cdb_find(&f.cdb, k.data(), k.size()) > 0) {
        v.resize(cdb_datalen(&f.cdb));
        cdb_read(&f.cdb, v.data(), v.size(), cdb_datapos(&f.cdb));
      }
      items++;
    }
  }
  state.SetItemsProcessed(items);
}

}  // namespace

BENCHMARK(BM_TabvatGet)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_CdbGet)->Arg(1000)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_TabvatScanPrefix)->Arg(100000)->Arg(1000000);
BENCHMARK(BM_CdbGetSameKeys)->Arg(100000)->Arg(1000000);
