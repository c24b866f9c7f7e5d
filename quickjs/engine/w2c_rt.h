/* Calling into the ahead-of-time compiled engine module: qjs_w2c_call runs one export and
   answers 0, a wasm_rt_trap_t code when the guest trapped, or the code that a host function
   passed to qjs_w2c_unwind (QJS_W2C_UNWIND_EXIT and above). The caller sets the stack floors
   below for the thread first. */
#ifndef QUICKJS_ENGINE_W2C_RT_H
#define QUICKJS_ENGINE_W2C_RT_H

#include <setjmp.h>
#include <stdint.h>

#include "quickjs/engine/aot_exports.h"
#include "wasm-rt.h"

#ifdef __cplusplus
extern "C" {
#endif

enum { QJS_W2C_UNWIND_EXIT = 100, QJS_W2C_UNWIND_CANCEL = 101 };

/* The native stack of the thread that runs the current call, as every function of the generated
   code checks it on entry (in place of a count of calls): below the soft floor the engine is told
   to end its recursion with its own "stack overflow" error (the guest's js_host_stack_low, at
   guest address qjs_w2c_low_addr); below the hard floor the guest traps with
   WASM_RT_TRAP_EXHAUSTION. qjs_w2c_low mirrors the guest's flag. */
#ifdef __cplusplus
#define QJS_W2C_THREAD_LOCAL thread_local
#else
#define QJS_W2C_THREAD_LOCAL _Thread_local
#endif
extern QJS_W2C_THREAD_LOCAL uintptr_t qjs_w2c_soft_floor;
extern QJS_W2C_THREAD_LOCAL uintptr_t qjs_w2c_hard_floor;
extern QJS_W2C_THREAD_LOCAL uint32_t qjs_w2c_low;
extern QJS_W2C_THREAD_LOCAL uint32_t qjs_w2c_low_addr;

void qjs_w2c_set_low(struct Z_qjs_instance_t* inst, uint32_t low);

/* Nonzero when the caller must trap. */
static inline int qjs_w2c_stack_spent(struct Z_qjs_instance_t* inst) {
  uintptr_t sp = (uintptr_t)__builtin_frame_address(0);
  if (__builtin_expect(sp >= qjs_w2c_soft_floor, 1)) {
    if (__builtin_expect(qjs_w2c_low != 0, 0)) qjs_w2c_set_low(inst, 0);
    return 0;
  }
  if (sp < qjs_w2c_hard_floor) return 1;
  if (!qjs_w2c_low) qjs_w2c_set_low(inst, 1);
  return 0;
}

int qjs_w2c_call(struct Z_qjs_instance_t* inst, const qjs_aot_export* e, const uint64_t* args,
                 uint64_t* results);
/* Leaves the current export call from inside a host function. Only C frames may lie between
   the host function and the call. */
void qjs_w2c_unwind(int code) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
