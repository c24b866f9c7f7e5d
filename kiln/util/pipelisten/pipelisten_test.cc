#include "kiln/util/pipelisten/pipelisten.h"

#include <gtest/gtest.h>

#include <random>

#include "base/context/context.h"

namespace kiln::util::pipelisten {
namespace {

class CountingListener final : public platform::sock::Listener {
 public:
  explicit CountingListener(base::errors::Error err) : err_(std::move(err)) {}
  base::errors::Result<std::unique_ptr<base::conn::Conn>> Accept(
      const base::context::Context&) override {
    return base::errors::Fail(base::conn::ErrClosed());
  }
  base::errors::Error Close() override {
    ++closes;
    return err_;
  }
  base::conn::Addr Addr() const override { return {"pipe", "fake"}; }
  int closes = 0;

 private:
  base::errors::Error err_;
};

TEST(PipeListener, ClosesOnceAndKeepsTheFirstError) {
  struct Case {
    base::errors::Error close_err, cleanup_err;
    std::string want;
  };
  const Case cases[] = {
      {base::errors::New("close failed"), base::errors::New("cleanup failed"), "close failed"},
      {nullptr, base::errors::New("cleanup failed"), "cleanup failed"},
      {nullptr, nullptr, ""},
  };
  for (const Case& c : cases) {
    auto inner = std::make_unique<CountingListener>(c.close_err);
    CountingListener* raw = inner.get();
    int cleanups = 0;
    PipeListener l(std::move(inner), "/root", [&] {
      ++cleanups;
      return c.cleanup_err;
    });
    EXPECT_EQ(l.Close().Message(), c.want);
    EXPECT_EQ(l.Close().Message(), c.want);
    EXPECT_EQ(raw->closes, 1);
    EXPECT_EQ(cleanups, 1);
    EXPECT_EQ(l.RootDir(), "/root");
  }
}

TEST(PipeListener, ListensOnTheProgramsPipe) {
  std::string name = "pipelisten-test-" + std::to_string(std::random_device()());
  auto l = Listen(base::log::Logger(std::make_shared<base::log::MemorySink>()), "/state", name);
  ASSERT_TRUE(l) << l.error().Message();
  EXPECT_NE((*l)->Addr().address.find(name), std::string::npos) << (*l)->Addr().address;
  EXPECT_FALSE((*l)->Close());
  auto after = (*l)->Accept(base::context::Background());
  ASSERT_FALSE(after);
  EXPECT_TRUE(base::errors::Is(after.error(), base::conn::ErrClosed()));
  EXPECT_FALSE((*l)->Close());
}

}  // namespace
}  // namespace kiln::util::pipelisten
