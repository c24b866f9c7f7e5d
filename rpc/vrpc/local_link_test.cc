#include "rpc/vrpc/local_link.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/chan/chan.h"
#include "base/conn/conn.h"
#include "base/task/task.h"
#include "base/wait/wait.h"

namespace rpc::vrpc {
namespace {

namespace errors = base::errors;

// What one side received: the services of its start packets, then how its reading ended.
struct Received {
  std::vector<std::string> got;
  std::vector<std::string> ends;  // "" for a clean end
};

void Receive(LocalLinkEnd& end, Received& r, Error fail_on_second = nullptr) {
  end.SetHandlers(
      [&r, fail_on_second](std::span<const uint8_t> d) -> Error {
        Packet p;
        if (Error err = p.UnmarshalVT(d)) return err;
        r.got.push_back(std::get<Packet_CallStart>(p.body).call_start->rpc_service);
        return r.got.size() == 2 ? fail_on_second : nullptr;
      },
      [&r](Error err) { r.ends.push_back(err ? err.Message() : ""); });
}

Packet Start(std::string service) { return NewCallStartPacket(std::move(service), "m", "", false); }

TEST(LocalLink, PacketsInOrderAndCloseEndsBothSides) {
  // Declared first: the handlers write to them until the link is gone.
  Received ra, rb;
  auto [a, b] = NewLocalLink();
  Receive(*a, ra);
  Receive(*b, rb);
  ASSERT_FALSE(a->WritePacket(Start("one")));
  ASSERT_FALSE(a->WritePacket(Start("two")));
  ASSERT_FALSE(b->WritePacket(Start("back")));
  EXPECT_EQ(rb.got, (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(ra.got, (std::vector<std::string>{"back"}));

  // The closing side reads "closed", the other a clean end; each close handler runs once.
  b->Close();
  a->Close();
  EXPECT_EQ(ra.ends, (std::vector<std::string>{""}));
  EXPECT_EQ(rb.ends, (std::vector<std::string>{base::conn::ErrClosed().Message()}));
  EXPECT_EQ(a->WritePacket(Start("late")), base::conn::ErrClosed());
  EXPECT_EQ(b->WritePacket(Start("late")), base::conn::ErrClosed());
  EXPECT_EQ(rb.got.size(), 2u);
}

TEST(LocalLink, FailingHandlerEndsItsSideWithTheError) {
  Received ra, rb;
  auto [a, b] = NewLocalLink();
  const Error bad = errors::New("bad packet");
  Receive(*a, ra);
  Receive(*b, rb, bad);
  ASSERT_FALSE(a->WritePacket(Start("one")));
  // The write hands the packet over; the receiver's failure ends only the receiver's reading.
  ASSERT_FALSE(a->WritePacket(Start("two")));
  EXPECT_EQ(rb.ends, (std::vector<std::string>{"bad packet"}));
  EXPECT_TRUE(ra.ends.empty());
  EXPECT_EQ(a->WritePacket(Start("three")), base::conn::ErrClosed());
  EXPECT_EQ(rb.got.size(), 2u);
  // Packets the other way still arrive until a side closes.
  ASSERT_FALSE(b->WritePacket(Start("back")));
  EXPECT_EQ(ra.got, (std::vector<std::string>{"back"}));
}

TEST(LocalLink, FramingChecksOfTheFramer) {
  Received rb;
  auto [a, b] = NewLocalLink();
  Receive(*b, rb);
  Packet empty;
  EXPECT_EQ(a->WritePacket(empty).Message(), "unexpected zero message size");
  Packet big = NewCallDataPacket(std::string(kMaxPacketSize, 'x'), false, false, nullptr);
  EXPECT_TRUE(errors::Is(a->WritePacket(big), ErrMessageTooLarge()));
  EXPECT_TRUE(rb.got.empty());
}

// A close that comes while a packet is being handed on runs after that packet's handler.
TEST(LocalLink, CloseDuringAHandOverFollowsIt) {
  auto entered = base::wait::WaitCh::Make();
  auto release = base::wait::WaitCh::Make();
  std::vector<std::string> events;  // touched by one task at a time, in the order below
  Received ra;
  auto [a, b] = NewLocalLink();
  b->SetHandlers(
      [&](std::span<const uint8_t>) -> Error {
        entered.Close();
        release.Wait();
        events.push_back("packet");
        return nullptr;
      },
      [&](Error) { events.push_back("end"); });
  Receive(*a, ra);
  auto written = base::wait::WaitCh::Make();
  base::task::Start([&, a = a] {
    EXPECT_FALSE(a->WritePacket(Start("one")));
    written.Close();
  });
  entered.Wait();
  a->Close();  // returns at once: the writer's task runs b's close handler after its packet
  release.Close();
  written.Wait();
  EXPECT_EQ(events, (std::vector<std::string>{"packet", "end"}));
}

}  // namespace
}  // namespace rpc::vrpc
