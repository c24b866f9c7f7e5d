// Drives the system calls with guest memory and arguments taken from the input: whatever a
// guest passes must be refused or served inside its memory and its mount, never crash.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <vector>

#include "quickjs/wasm/wasi.h"

namespace {

using quickjs::wasm::Memory;
using quickjs::wasm::Wasi;

const std::string& Root() {
  static const std::string root = [] {
    auto p = std::filesystem::temp_directory_path() / ("wasi_fuzz_" + std::to_string(getpid()));
    std::filesystem::create_directories(p / "d");
    FILE* f = std::fopen((p / "f.txt").c_str(), "w");
    if (f) {
      std::fputs("some text", f);
      std::fclose(f);
    }
    return p.string();
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quickjs::wasm::ModuleConfig config;
  config.env = {{"A", "1"}, {"LONGER", "value"}};
  config.stdin_stream = std::make_shared<quickjs::wasm::BytesInput>("input");
  config.stdout_stream = std::make_shared<quickjs::wasm::BufferOutput>();
  // Read-only: the fuzzer changes nothing on disk.
  config.mounts.push_back({Root(), "/", true});
  auto wasi = Wasi::Create(config);
  if (!wasi) return 0;
  std::vector<uint8_t> mem(65536);
  size_t header = std::min<size_t>(size, 256);
  if (size > header) std::memcpy(mem.data(), data + header, std::min(size - header, mem.size()));
  Memory m{mem.data(), mem.size()};
  size_t pos = 0;
  auto word = [&]() -> uint32_t {
    uint32_t v = 0;
    for (int i = 0; i < 4; i++) v = v << 8 | (pos < header ? data[pos++] : 0);
    // Mostly addresses near the memory, sometimes anything.
    return (v & 0x80000000u) ? v : v % 70000;
  };
  Wasi& w = **wasi;
  while (pos < header) {
    uint8_t which = data[pos++] % 20;
    uint32_t a = word(), b = word(), c = word(), d = word(), e = word();
    switch (which) {
      case 0:
        w.EnvironGet(m, a, b);
        break;
      case 1:
        w.EnvironSizesGet(m, a, b);
        break;
      case 2:
        w.ClockTimeGet(m, a % 5, 0, b);
        break;
      case 3:
        w.FdClose(a % 8);
        break;
      case 4:
        w.FdFdstatGet(m, a % 8, b);
        break;
      case 5:
        w.FdFdstatSetFlags(a % 8, b);
        break;
      case 6:
        w.FdPrestatGet(m, a % 8, b);
        break;
      case 7:
        w.FdPrestatDirName(m, a % 8, b, c);
        break;
      case 8:
        w.FdRead(m, a % 8, b, c % 64, d);
        break;
      case 9:
        w.FdReaddir(m, a % 8, b, c % 4096, d % 8, e);
        break;
      case 10:
        w.FdSeek(m, a % 8, b, c % 4, d);
        break;
      case 11:
        w.FdWrite(m, a % 8, b, c % 64, d);
        break;
      case 12:
        w.PathCreateDirectory(m, a % 8, b, c % 300);
        break;
      case 13:
        w.PathFilestatGet(m, a % 8, b, c, d % 300, e);
        break;
      case 14:
        w.PathFilestatSetTimes(m, a % 8, b, c, d % 300, 0, 0, e);
        break;
      case 15:
        w.PathOpen(m, a % 8, b, c, d % 300, e, ~0ull, ~0ull, a >> 8, b >> 8);
        break;
      case 16:
        w.PathRemoveDirectory(m, a % 8, b, c % 300);
        break;
      case 17:
        w.PathRename(m, a % 8, b, c % 300, d % 8, e, a % 300);
        break;
      case 18:
        w.PathUnlinkFile(m, a % 8, b, c % 300);
        break;
      // Clock subscriptions with short timeouts only: the fuzzer must not sleep.
      case 19:
        for (uint32_t i = 0; i < 8 && uint64_t(b) + 48 * i + 32 <= mem.size(); i++) {
          uint64_t t = 1000;
          std::memcpy(mem.data() + b + 48 * i + 24, &t, 8);
        }
        w.PollOneoff(m, b, c, d % 8, e);
        break;
    }
  }
  return 0;
}
