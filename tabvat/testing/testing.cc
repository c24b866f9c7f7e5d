#include "tabvat/testing/testing.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tabvat/tabvat.h"

namespace tabvat::testing {

std::string BuildFile(const std::vector<std::pair<std::string, std::string>>& kvs) {
  struct Out final : base::conn::Writer {
    base::conn::IoResult Write(std::span<const uint8_t> d) override {
      s.append(reinterpret_cast<const char*>(d.data()), d.size());
      return {d.size(), nullptr};
    }
    std::string s;
  } out;
  struct In final : base::conn::Reader {
    explicit In(std::string_view v) : v(v) {}
    base::conn::IoResult Read(std::span<uint8_t> buf) override {
      if (v.empty()) return {0, base::conn::Eof()};
      size_t n = std::min(buf.size(), v.size());
      std::memcpy(buf.data(), v.data(), n);
      v.remove_prefix(n);
      return {n, nullptr};
    }
    std::string_view v;
  };
  TabvatWriter w(out);
  for (const auto& [k, v] : kvs) {
    In in(v);
    if (auto err = w.WriteValue(k, in)) {
      std::fprintf(stderr, "tabvat::testing::BuildFile: %s\n", err.Message().c_str());
      std::abort();
    }
  }
  if (auto err = w.Close()) {
    std::fprintf(stderr, "tabvat::testing::BuildFile: %s\n", err.Message().c_str());
    std::abort();
  }
  return out.s;
}

}  // namespace tabvat::testing
