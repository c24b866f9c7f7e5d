#include "rpc/vrpc/rwc_conn.h"

#include <gtest/gtest.h>

#include <deque>
#include <string>

#include "base/chan/chan.h"

namespace rpc::vrpc {
namespace {

using base::context::Background;

// A byte stream whose reads are fed by the test, one read per queued piece; Close ends reads.
class FedStream final : public base::conn::ReadWriteCloser {
 public:
  base::conn::IoResult Read(std::span<uint8_t> buf) override {
    auto piece = reads_.Recv(Background());
    if (!piece || !*piece) return {0, closed_err_};
    auto& [bytes, err] = **piece;
    std::memcpy(buf.data(), bytes.data(), std::min(buf.size(), bytes.size()));
    return {std::min(buf.size(), bytes.size()), err};
  }
  base::conn::IoResult Write(std::span<const uint8_t> d) override {
    ++writes;
    const size_t n = std::min<size_t>(d.size(), 3);
    written.append(reinterpret_cast<const char*>(d.data()), n);
    return {n, nullptr};
  }
  Error Close() override {
    reads_.Close();
    return nullptr;
  }
  void Feed(std::string bytes, Error err = nullptr) { reads_.TrySend({std::move(bytes), err}); }

  int writes = 0;
  std::string written;

 private:
  base::chan::Chan<std::pair<std::string, Error>> reads_ =
      base::chan::Chan<std::pair<std::string, Error>>::Make();
  Error closed_err_ = base::conn::Eof();
};

std::vector<size_t> ReadSizes(RwcConn& c, size_t buf_size, size_t total) {
  std::vector<size_t> sizes;
  std::vector<uint8_t> buf(buf_size);
  size_t got = 0;
  while (got < total) {
    auto r = c.Read(buf);
    EXPECT_FALSE(r.err);
    sizes.push_back(r.n);
    got += r.n;
  }
  return sizes;
}

TEST(RwcConn, ChunksAreHandedOutInOrderWithTheirRemainders) {
  auto s = std::make_shared<FedStream>();
  auto c = RwcConn::New(Background(), s, std::nullopt, std::nullopt, 0);
  EXPECT_EQ(c->buffer_count(), 10);
  EXPECT_EQ(RwcConn::New(Background(), std::make_shared<FedStream>(), {}, {}, -5)->buffer_count(),
            10);
  s->Feed(std::string(2048, 'a'));
  s->Feed(std::string(2048, 'b'));
  s->Feed(std::string(904, 'c'));
  EXPECT_EQ(ReadSizes(*c, 1000, 5000), (std::vector<size_t>{1000, 1000, 48, 1000, 1000, 48, 904}));
  // Bytes that come with the end of the stream are read before it.
  s->Feed("xy", base::conn::Eof());
  uint8_t buf[8];
  EXPECT_EQ(c->Read(buf).n, 2u);
  EXPECT_EQ(c->Read(buf).err, base::conn::Eof());
}

TEST(RwcConn, StreamErrorsDeadlinesAndClose) {
  auto s = std::make_shared<FedStream>();
  base::conn::Addr addr{"pipe", "x"};
  auto c = RwcConn::New(Background(), s, addr, std::nullopt, 3);
  uint8_t buf[4];
  c->SetReadDeadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(c->Read(buf).err, base::conn::ErrTimeout());
  // Pending bytes come first whatever the deadline.
  c->SetReadDeadline(std::nullopt);
  s->Feed("123456");
  EXPECT_EQ(c->Read(buf).n, 4u);
  c->SetReadDeadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(c->Read(buf).n, 2u);
  c->SetReadDeadline(std::nullopt);

  // Writes go straight through, in as many calls as the stream wants; empty ones not at all.
  c->SetWriteDeadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
  EXPECT_EQ(c->Write(std::span<const uint8_t>()).n, 0u);
  EXPECT_EQ(s->writes, 0);
  const std::string ten = "0123456789";
  auto w = c->Write(std::span(reinterpret_cast<const uint8_t*>(ten.data()), ten.size()));
  EXPECT_FALSE(w.err);
  EXPECT_EQ(s->writes, 4);
  EXPECT_EQ(s->written, ten);

  Error boom = base::errors::New("boom");
  s->Feed("z", boom);
  EXPECT_EQ(c->Read(buf).n, 1u);
  EXPECT_EQ(c->Read(buf).err, boom);

  auto s2 = std::make_shared<FedStream>();
  auto c2 = RwcConn::New(Background(), s2, addr, std::nullopt, 3);
  c2->Close();
  Error err = c2->Read(buf).err;
  EXPECT_TRUE(err == base::context::Canceled() || err == base::conn::Eof()) << err.Message();
  EXPECT_EQ(c2->LocalAddr()->address, "x");
  EXPECT_FALSE(c2->RemoteAddr());
}

}  // namespace
}  // namespace rpc::vrpc
