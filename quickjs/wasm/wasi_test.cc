// The system calls on guest memory of a test's own, with the clocks fixed.
#include "quickjs/wasm/wasi.h"

#include <gtest/gtest.h>

#include <cstring>

namespace quickjs::wasm {
namespace {

// poll_oneoff with one clock subscription and one write subscription on standard output (always
// ready): the clock's event comes only when its time has come, whatever 64-bit time is asked.
TEST(Wasi, PollOneoffTakesAnyAbsoluteTime) {
  constexpr int64_t kNow = 1000;
  struct Case {
    uint32_t clock;  // 0 realtime, 1 monotonic
    uint64_t at;
    bool fires;
  };
  const Case cases[] = {
      {1, uint64_t(1) << 63, false},  // far in the future: no event
      {1, UINT64_MAX, false},
      {0, uint64_t(1) << 63, false},
      {1, 0, true},  // long past: fires at once
      {0, 0, true},
      {1, kNow, true},
  };
  for (const Case& c : cases) {
    ModuleConfig config;
    config.clocks.realtime = [] { return kNow * 3; };
    config.clocks.monotonic = [] { return kNow; };
    auto wasi = Wasi::Create(config);
    ASSERT_TRUE(wasi) << wasi.error().Message();
    std::vector<uint8_t> mem(4096);
    uint8_t* clock = mem.data();  // subscriptions at 0, 48; events at 256; count at 512
    clock[0] = 1;                 // userdata
    clock[8] = 0;                 // tag: clock
    std::memcpy(clock + 16, &c.clock, 4);
    std::memcpy(clock + 24, &c.at, 8);
    uint16_t abstime = 1;
    std::memcpy(clock + 40, &abstime, 2);
    uint8_t* write = mem.data() + 48;
    write[0] = 2;
    write[8] = 2;  // tag: fd_write
    uint32_t fd = 1;
    std::memcpy(write + 16, &fd, 4);
    Memory m{mem.data(), mem.size()};
    ASSERT_EQ((*wasi)->PollOneoff(m, 0, 256, 2, 512), 0u);
    uint32_t n = 0;
    std::memcpy(&n, mem.data() + 512, 4);
    EXPECT_EQ(n, c.fires ? 2u : 1u) << "clock " << c.clock << " at " << c.at;
    bool clock_event = false;
    for (uint32_t i = 0; i < n; i++) clock_event |= mem[256 + i * 32] == 1;
    EXPECT_EQ(clock_event, c.fires) << "clock " << c.clock << " at " << c.at;
  }
}

}  // namespace
}  // namespace quickjs::wasm
