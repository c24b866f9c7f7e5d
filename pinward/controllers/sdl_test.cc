// Loading SDL3 by its symbols: a complete library binds and is cached, one that lacks a symbol
// names it and is unloaded.
#include "pinward/controllers/sdl.h"

#include <gtest/gtest.h>

namespace pinward::controllers {
namespace {

TEST(Sdl, Loading) {
  auto lib = openSDL(OST_SDL_STUB);
  ASSERT_TRUE(lib) << lib.error().Message();
  sdlGUID g = (*lib)->guid(nullptr);
  EXPECT_EQ(g.lo, 0x0102030405060708ull);
  EXPECT_EQ(g.hi, 0x1112131415161718ull);

  auto missing = openSDL(OST_SDL_STUB_NOPUSH);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message().rfind("controllers: resolve SDL_PushEvent: ", 0), 0u) << missing.error().Message();
  EXPECT_FALSE(openSDL("/nonexistent/libSDL3.so"));

  sdlCache cache;
  EXPECT_TRUE(cache.loadPath(OST_SDL_STUB_NOPUSH));
  EXPECT_EQ(cache.lib(), nullptr);
  ASSERT_FALSE(cache.loadPath(OST_SDL_STUB));
  auto first = cache.lib();
  ASSERT_NE(first, nullptr);
  EXPECT_FALSE(cache.loadPath(OST_SDL_STUB_NOPUSH));  // a loaded library is kept
  EXPECT_EQ(cache.lib(), first);
}

}  // namespace
}  // namespace pinward::controllers
