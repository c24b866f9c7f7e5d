// The engine module as built: its shape, and the start-up layer's exports called directly.
#include <gtest/gtest.h>

#include <cstring>

#include "quickjs/engine/aot.h"

namespace quickjs::engine {
namespace {

using wasm::Context;

TEST(EngineModule, HasTheReactorShape) {
  auto bytes = ModuleBytes();
  ASSERT_GT(bytes.size(), 8u);
  EXPECT_EQ(0, std::memcmp(bytes.data(), "\0asm\1\0\0\0", 8));
  auto rt = NewAotRuntime();
  auto mod = rt->Compile(bytes);
  ASSERT_TRUE(mod) << mod.error().Message();
  auto inst = rt->Instantiate(Context(), **mod, wasm::ModuleConfig{});
  ASSERT_TRUE(inst) << inst.error().Message();
  for (const char* name : {"_initialize", "malloc", "free", "JS_Eval", "JS_FreeValue",
                           "js_std_loop_once", "js_std_poll_io", "qjs_init_argv", "qjs_destroy",
                           "qjs_set_interrupt_budget", "JS_HasException", "js_init_module_bjson"}) {
    EXPECT_GE((*inst)->FindFunction(name), 0) << name;
  }
  EXPECT_EQ((*inst)->FindFunction("_start"), -1);
  EXPECT_EQ((*inst)->MemorySize(), 34u * 65536);
}

TEST(EngineModule, RefusesOtherModules) {
  auto rt = NewAotRuntime();
  const uint8_t other[] = {0, 'a', 's', 'm', 1, 0, 0, 0};
  EXPECT_FALSE(rt->Compile(other));
}

}  // namespace
}  // namespace quickjs::engine
