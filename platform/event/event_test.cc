#include "platform/event/event.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <thread>

namespace platform::event {
namespace {

std::string Name(const char* n) { return "ost-event-test-" + std::to_string(::getpid()) + n; }

TEST(Event, SignalsCollapseAndAreNotLost) {
  auto ev = Event::Create(Name("a"));
  ASSERT_TRUE(ev) << ev.error().Message();
  Signaller s;
  s.Signal(Name("a"));
  s.Signal(Name("a"));
  s.Signal(Name("a"));
  EXPECT_TRUE((*ev)->Wait()) << "a signal sent while nobody waited";
  s.Signal(Name("missing"));  // skipped silently
  std::thread t([&] { s.Signal(Name("a")); });
  EXPECT_TRUE((*ev)->Wait());
  t.join();
  (*ev)->Stop();
  EXPECT_FALSE((*ev)->Wait()) << "repeated signals collapsed into one wake-up";
  EXPECT_FALSE((*ev)->Wait());
}

TEST(Event, NameHeldByALiveEventFails) {
  auto a = Event::Create(Name("b"));
  ASSERT_TRUE(a);
  EXPECT_FALSE(Event::Create(Name("b")));
  a->reset();
  EXPECT_TRUE(Event::Create(Name("b"))) << "the name is free once its owner is gone";
}

}  // namespace
}  // namespace platform::event
