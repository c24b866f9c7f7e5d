#include "rpc/vrpc/packet.h"

#include <gtest/gtest.h>

#include <deque>
#include <mutex>
#include <random>
#include <string>

#include "base/context/context.h"
#include "rpc/vrpc/buffer_pool.h"
#include "rpc/vrpc/packet_rw.h"

namespace rpc::vrpc {
namespace {

namespace errors = base::errors;

// A stream whose reads return the given pieces in order, then EOF; writes are recorded.
class ScriptedStream final : public base::conn::ReadWriteCloser {
 public:
  explicit ScriptedStream(std::deque<std::string> reads, Error end = base::conn::Eof(),
                          bool end_with_last = false)
      : reads_(std::move(reads)), end_(end), end_with_last_(end_with_last) {}
  base::conn::IoResult Read(std::span<uint8_t> buf) override {
    if (reads_.empty()) return {0, end_};
    std::string& front = reads_.front();
    const size_t n = std::min(buf.size(), front.size());
    std::memcpy(buf.data(), front.data(), n);
    front.erase(0, n);
    if (front.empty()) reads_.pop_front();
    if (reads_.empty() && end_with_last_) return {n, end_};
    return {n, nullptr};
  }
  base::conn::IoResult Write(std::span<const uint8_t> d) override {
    written.append(reinterpret_cast<const char*>(d.data()), d.size());
    return {d.size(), nullptr};
  }
  Error Close() override { return nullptr; }
  std::string written;

 private:
  std::deque<std::string> reads_;
  Error end_;
  bool end_with_last_;
};

std::string Frame(std::string_view body) {
  std::string out(4, '\0');
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>(body.size() >> (8 * i));
  return out + std::string(body);
}

struct Collected {
  std::vector<std::string> frames;
  DataHandler Handler() {
    return [this](std::span<const uint8_t> d) -> Error {
      frames.emplace_back(reinterpret_cast<const char*>(d.data()), d.size());
      return nullptr;
    };
  }
};

TEST(Packet, EncodingAndValidation) {
  EXPECT_EQ(NewCallCancelPacket().MarshalVT(), std::string("\x18\x01", 2));
  Packet not_cancel;
  not_cancel.body = Packet_CallCancel{false};
  EXPECT_EQ(not_cancel.MarshalVT(), std::string("\x18\x00", 2));
  EXPECT_FALSE(Validate(not_cancel));

  struct Case {
    Packet p;
    Error want;
  } cases[] = {
      {Packet(), ErrUnrecognizedPacketType()},
      {NewCallStartPacket("", "", "", false), ErrMethodIDEmpty()},
      {NewCallStartPacket("", "m", "", false), ErrServiceIDEmpty()},
      {NewCallStartPacket("s", "m", "", false), nullptr},
      {NewCallDataPacket("", false, false, nullptr), ErrInvalidEmptyPacket()},
      {NewCallDataPacket("", true, false, nullptr), nullptr},
      {NewCallDataPacket("", false, true, nullptr), nullptr},
  };
  for (const auto& c : cases) EXPECT_EQ(Validate(c.p), c.want) << c.p.String();

  // Errors travel as text and code.
  Packet p = NewCallDataPacket("x", false, false, errors::Wrap(ErrStreamReset(), "ctx"));
  const CallData& d = p.GetCallData();
  EXPECT_TRUE(d.complete);
  EXPECT_EQ(d.error, "ctx: stream reset");
  EXPECT_EQ(d.error_code, ERROR_CODE_RESET);
  EXPECT_EQ(
      NewCallDataPacket("", false, true, ErrClosedBeforeCompletion()).GetCallData().error_code,
      ERROR_CODE_CLOSED_BEFORE_COMPLETION);
  EXPECT_EQ(NewCallDataPacket("", false, true, errors::New("unimplemented")).String(),
            "Packet {call_data: CallData {complete: true error: \"unimplemented\"}}");

  // A repeated bytes field keeps the last value.
  CallData twice;
  ASSERT_FALSE(
      twice.UnmarshalVT(std::string_view("\x0a\x01"
                                         "a"
                                         "\x0a\x01"
                                         "b",
                                         6)));
  EXPECT_EQ(twice.data, "b");
}

TEST(Packet, RawMessageCopiesOnlyWhenAsked) {
  std::string src = "abc";
  RawMessage copy(true), view(false);
  copy.SetData(src);
  view.SetData(src);
  src[0] = 'X';
  EXPECT_EQ(copy.GetData(), "abc");
  EXPECT_EQ(view.GetData(), "Xbc");
  uint8_t buf[2];
  EXPECT_EQ(copy.MarshalToSizedBuffer(buf).error().Message(), "invalid buffer length");
  EXPECT_EQ(copy.MarshalVT(), "abc");
}

TEST(Framing, SplitsFramesWhateverTheReads) {
  const std::string a = NewCallCancelPacket().MarshalVT();
  const std::string b = NewCallStartPacket("svc", "m", "data", false).MarshalVT();
  const std::string both = Frame(a) + Frame(b);
  // Whole in one read, byte by byte (prefix split too), and with the last bytes beside EOF.
  std::vector<std::deque<std::string>> scripts = {{both}, {}, {both}};
  for (char c : both) scripts[1].push_back(std::string(1, c));
  for (size_t i = 0; i < scripts.size(); ++i) {
    auto s = std::make_shared<ScriptedStream>(scripts[i], base::conn::Eof(), i == 2);
    PacketReadWriter rw(s);
    Collected got;
    EXPECT_FALSE(rw.ReadToHandler(got.Handler()));
    EXPECT_EQ(got.frames, (std::vector<std::string>{a, b}));
  }
}

TEST(Framing, ReadErrors) {
  const std::string a = NewCallCancelPacket().MarshalVT();
  struct Case {
    std::string stream;
    std::string want;
    size_t handled;
  } cases[] = {
      {Frame(a) + std::string("\x05\x00", 2), "unexpected EOF", 1},
      {Frame(a) + Frame("abc").substr(0, 5), "unexpected EOF", 1},
      {std::string(4, '\0') + Frame(a), "unexpected zero len prefix", 0},
      {std::string("\x81\x96\x98\x00", 4),
       "size 10000001 greater than maximum 10000000: message too large", 0},
  };
  for (const auto& c : cases) {
    auto s = std::make_shared<ScriptedStream>(std::deque<std::string>{c.stream});
    PacketReadWriter rw(s);
    Collected got;
    Error err = rw.ReadToHandler(got.Handler());
    EXPECT_EQ(err.Message(), c.want);
    EXPECT_EQ(got.frames.size(), c.handled);
  }
  auto s =
      std::make_shared<ScriptedStream>(std::deque<std::string>{std::string("\x81\x96\x98\x00", 4)});
  EXPECT_TRUE(
      errors::Is(PacketReadWriter(s).ReadToHandler(Collected().Handler()), ErrMessageTooLarge()));
}

// Bytes handed in (Feed) in random pieces give what reading the same bytes gives: the same frames,
// and the same error where the stream is bad or ends inside a frame.
TEST(Framing, FedBytesSplitAsReadBytesDo) {
  std::mt19937 rng(0x5eed);
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    std::string stream;
    const int frames = static_cast<int>(rng() % 6);
    for (int i = 0; i < frames; ++i) {
      stream += Frame(std::string(1 + rng() % 3000, static_cast<char>('a' + i)));
    }
    switch (rng() % 4) {
      case 0:  // ends inside a frame
        if (!stream.empty()) stream.resize(rng() % stream.size());
        break;
      case 1:  // a zero prefix
        stream += std::string(4, '\0') + Frame("after");
        break;
      default:
        break;
    }
    auto scripted = std::make_shared<ScriptedStream>(std::deque<std::string>{stream});
    Collected want;
    const Error want_err = PacketReadWriter(scripted).ReadToHandler(want.Handler());

    PacketReadWriter fed(std::make_shared<ScriptedStream>(std::deque<std::string>{}));
    Collected got;
    Error got_err;
    for (size_t off = 0; off < stream.size() && !got_err;) {
      const size_t n = std::min<size_t>(stream.size() - off, 1 + rng() % 5000);
      got_err = fed.Feed(std::span(reinterpret_cast<const uint8_t*>(stream.data()) + off, n),
                         got.Handler());
      off += n;
    }
    if (!got_err) got_err = fed.FeedEnd(base::conn::Eof());
    EXPECT_EQ(got.frames, want.frames);
    EXPECT_EQ(got_err.Message(), want_err.Message());
  }
}

TEST(Framing, SizeLimitIsExactlyTenMillion) {
  // A call_data whose data makes the packet exactly the limit: 1 tag + 4 length bytes of the
  // CallData, then 1 tag + 4 length bytes of data.
  const size_t overhead = 10;
  for (size_t size : {kMaxPacketSize, kMaxPacketSize + 1}) {
    Packet p = NewCallDataPacket(std::string(size - overhead, 'x'), false, false, nullptr);
    ASSERT_EQ(p.SizeVT(), size);
    auto s = std::make_shared<ScriptedStream>(std::deque<std::string>{});
    PacketReadWriter w(s);
    Error err = w.WritePacket(p);
    if (size == kMaxPacketSize) {
      ASSERT_FALSE(err);
      auto r = std::make_shared<ScriptedStream>(std::deque<std::string>{s->written});
      Collected got;
      EXPECT_FALSE(PacketReadWriter(r).ReadToHandler(got.Handler()));
      ASSERT_EQ(got.frames.size(), 1u);
      EXPECT_EQ(got.frames[0].size(), size);
    } else {
      EXPECT_EQ(err.Message(), "size 10000001 greater than maximum 10000000: message too large");
      EXPECT_TRUE(s->written.empty());
    }
  }
  auto s = std::make_shared<ScriptedStream>(std::deque<std::string>{});
  EXPECT_EQ(PacketReadWriter(s).WritePacket(Packet()).Message(), "unexpected zero message size");
}

TEST(Framing, WriteBufferPoolKeepsOnlySmallBuffers) {
  BufferPool pool(4, kMaxPooledWriteBuffer);
  auto small = pool.Get(kMaxPooledWriteBuffer);
  small[0] = 9;
  pool.Put(std::move(small));
  EXPECT_EQ(pool.Size(), 1u);
  auto again = pool.Get(10);
  EXPECT_EQ(again[0], 0);  // zeroed on return
  pool.Put(std::move(again));
  pool.Put(pool.Get(kMaxPooledWriteBuffer + 1));
  EXPECT_EQ(pool.Size(), 1u);
}

}  // namespace
}  // namespace rpc::vrpc
