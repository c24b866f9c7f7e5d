#include "kiln/util/briselfs/stdin_buffer.h"

#include <gtest/gtest.h>

#include <array>
#include <random>
#include <string>

#include "base/task/task.h"

namespace kiln::util::briselfs {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

std::string Take(StdinBuffer& b, size_t cap, base::errors::Error* err = nullptr) {
  std::string out(cap, '\0');
  auto r = b.ReadSome({reinterpret_cast<uint8_t*>(out.data()), out.size()});
  out.resize(r.n);
  if (err) *err = r.err;
  return out;
}

TEST(StdinBuffer, OneChunkPerReadAndCopiesOnWrite) {
  StdinBuffer b;
  std::string first = "ab";
  EXPECT_EQ(b.Write(Bytes(first)).n, 2u);
  first[0] = 'X';  // the queued chunk is a copy
  EXPECT_EQ(b.Write(Bytes("cde")).n, 3u);
  EXPECT_EQ(Take(b, 10), "ab");
  EXPECT_EQ(Take(b, 10), "cde");
  EXPECT_EQ(b.Write(Bytes("fg")).n, 2u);
  EXPECT_EQ(Take(b, 1), "f");
  EXPECT_EQ(Take(b, 1), "g");
  base::errors::Error err;
  EXPECT_EQ(Take(b, 1, &err), "");
  EXPECT_FALSE(err);
  EXPECT_FALSE(b.CheckReady().first);
}

TEST(StdinBuffer, CloseKeepsQueuedBytesThenEof) {
  StdinBuffer b;
  b.Write(Bytes("hi"));
  EXPECT_FALSE(b.Close());
  EXPECT_FALSE(b.Close());
  EXPECT_TRUE(b.CheckReady().first);
  base::errors::Error err;
  EXPECT_EQ(Take(b, 8, &err), "hi");
  EXPECT_TRUE(base::errors::Is(err, base::conn::Eof()));
  // Later reads into a non-empty buffer give nothing and no error; an empty one sees EOF.
  EXPECT_EQ(Take(b, 8, &err), "");
  EXPECT_FALSE(err);
  EXPECT_EQ(Take(b, 0, &err), "");
  EXPECT_TRUE(base::errors::Is(err, base::conn::Eof()));
  EXPECT_EQ(b.Write({}).n, 0u);
  EXPECT_FALSE(b.Write({}).err);
  auto w = b.Write(Bytes("x"));
  EXPECT_EQ(w.n, 0u);
  EXPECT_EQ(w.err.Message(), "io: read/write on closed pipe");
}

TEST(StdinBuffer, RuntimeViewReportsEndOfInput) {
  StdinBuffer b;
  std::array<uint8_t, 4> buf{};
  size_t n = 9;
  bool eof = true;
  EXPECT_FALSE(b.Read(buf, &n, &eof));
  EXPECT_EQ(n, 0u);
  EXPECT_FALSE(eof);
  b.Write(Bytes("z"));
  b.Close();
  EXPECT_FALSE(b.Read(buf, &n, &eof));
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(eof);
}

TEST(StdinBuffer, WaitChannelClosesOnWriteOrClose) {
  for (bool close : {false, true}) {
    StdinBuffer b;
    auto [ready, ch] = b.CheckReady();
    ASSERT_FALSE(ready);
    EXPECT_FALSE(ch.Closed());
    if (close) {
      b.Close();
    } else {
      b.Write(Bytes("a"));
    }
    EXPECT_TRUE(ch.Closed());
  }
}

TEST(StdinBuffer, PollWaitsForAWriteOrTheTimeout) {
  StdinBuffer b;
  EXPECT_FALSE(b.Poll(nullptr, 0));
  EXPECT_FALSE(b.Poll(nullptr, -1));
  EXPECT_FALSE(b.Poll(nullptr, 5));  // nothing comes: not ready once the time-out passes

  // A write from another task wakes a poll whose time-out is far away.
  base::wait::WaitCh done = base::wait::WaitCh::Make();
  base::task::Start([&] {
    b.Write(Bytes("x"));
    done.Close();
  });
  EXPECT_TRUE(b.Poll(nullptr, 60'000));
  done.Wait();

  // A poll ends with its context.
  StdinBuffer idle;
  auto [ctx, cancel] = base::context::WithCancel(base::context::Background());
  cancel();
  EXPECT_FALSE(idle.Poll(&ctx, 60'000));
}

// Random writes, reads and a close against a model of the queued chunks.
TEST(StdinBuffer, RandomOperationsMatchAModel) {
  std::mt19937 rng(47);
  for (int round = 0; round < 50; round++) {
    StdinBuffer b;
    std::deque<std::string> model;
    size_t off = 0;
    bool closed = false;
    for (int step = 0; step < 200; step++) {
      int op = int(rng() % 10);
      if (op < 4) {
        std::string chunk(rng() % 6, char('a' + rng() % 26));
        auto r = b.Write(Bytes(chunk));
        if (chunk.empty()) {
          EXPECT_EQ(r.n, 0u);
          EXPECT_FALSE(r.err);
        } else if (closed) {
          EXPECT_TRUE(r.err);
        } else {
          EXPECT_EQ(r.n, chunk.size());
          model.push_back(chunk);
        }
      } else if (op < 9) {
        size_t cap = rng() % 5;
        base::errors::Error err;
        std::string got = Take(b, cap, &err);
        std::string want;
        if (cap > 0 && !model.empty()) {
          want = model.front().substr(off, cap);
          off += want.size();
          if (off == model.front().size()) {
            model.pop_front();
            off = 0;
          }
        }
        ASSERT_EQ(got, want);
        // EOF comes with the read that empties a closed buffer, or with an empty read.
        EXPECT_EQ(bool(err), model.empty() && closed && (cap == 0 || !want.empty()));
      } else if (rng() % 8 == 0) {
        b.Close();
        closed = true;
      }
      size_t left = 0;
      for (auto& c : model) left += c.size();
      ASSERT_EQ(b.Size(), left - off);
      EXPECT_EQ(b.CheckReady().first, left - off > 0 || closed);
    }
  }
}

}  // namespace
}  // namespace kiln::util::briselfs
