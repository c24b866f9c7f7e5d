/* Calling into the ahead-of-time compiled engine module: qjs_w2c_call runs one export and
   answers 0, a wasm_rt_trap_t code when the guest trapped, or the code that a host function
   passed to qjs_w2c_unwind (QJS_W2C_UNWIND_EXIT and above). */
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

int qjs_w2c_call(struct Z_qjs_instance_t* inst, const qjs_aot_export* e, const uint64_t* args,
                 uint64_t* results);
/* Leaves the current export call from inside a host function. Only C frames may lie between
   the host function and the call. */
void qjs_w2c_unwind(int code) __attribute__((noreturn));

#ifdef __cplusplus
}
#endif

#endif
