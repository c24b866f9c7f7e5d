/* The exported functions of the ahead-of-time compiled engine module, sorted by name. A thunk
   takes the arguments as 64-bit words and writes its result word, if any. */
#ifndef QUICKJS_ENGINE_AOT_EXPORTS_H
#define QUICKJS_ENGINE_AOT_EXPORTS_H

#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

struct Z_qjs_instance_t;

typedef struct qjs_aot_export {
  const char* name;
  unsigned params;
  unsigned results;
  void (*call)(struct Z_qjs_instance_t* inst, const uint64_t* args, uint64_t* results);
} qjs_aot_export;

extern const qjs_aot_export qjs_aot_exports[];
extern const unsigned qjs_aot_export_count;

#ifdef __cplusplus
}
#endif

#endif
