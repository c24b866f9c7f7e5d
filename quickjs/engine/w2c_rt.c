/* The support functions that wasm2c's generated code calls, written for hosts that run several
   instances on several threads: traps unwind to the innermost call of the calling thread, the
   native stack is checked per thread against floors that the caller sets, and linear memory is
   plain heap memory that every access checks against its size (no signal handlers). */
#include "quickjs/engine/w2c_rt.h"

#include "qjs_w2c.h"

#include <pthread.h>
#include <stdarg.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>

#define QJS_W2C_PAGE 65536u

_Thread_local uintptr_t qjs_w2c_soft_floor;
_Thread_local uintptr_t qjs_w2c_hard_floor;
_Thread_local uint32_t qjs_w2c_low;
_Thread_local uint32_t qjs_w2c_low_addr;
static _Thread_local jmp_buf* qjs_w2c_target;

void qjs_w2c_set_low(struct Z_qjs_instance_t* inst, uint32_t low) {
  wasm_rt_memory_t* mem = &inst->w2c_memory;
  qjs_w2c_low = low;
  if ((uint64_t)qjs_w2c_low_addr + sizeof(low) <= mem->size)
    memcpy(mem->data + qjs_w2c_low_addr, &low, sizeof(low));
}

typedef struct {
  uint32_t params, results;
  wasm_rt_type_t types[16];
} func_type;

static pthread_mutex_t types_mu = PTHREAD_MUTEX_INITIALIZER;
static func_type* types;
static uint32_t type_count;

bool wasm_rt_is_initialized(void) { return true; }

void wasm_rt_trap(wasm_rt_trap_t code) { longjmp(*qjs_w2c_target, (int)code); }

void qjs_w2c_unwind(int code) { longjmp(*qjs_w2c_target, code); }

int qjs_w2c_call(struct Z_qjs_instance_t* inst, const qjs_aot_export* e, const uint64_t* args,
                 uint64_t* results) {
  jmp_buf buf;
  jmp_buf* volatile prev = qjs_w2c_target;
  int code;
  qjs_w2c_target = &buf;
  code = setjmp(buf);
  if (code == 0) e->call(inst, args, results);
  qjs_w2c_target = prev;
  return code;
}

uint32_t wasm_rt_register_func_type(uint32_t params, uint32_t results, ...) {
  func_type t;
  uint32_t i, id = 0;
  va_list ap;
  memset(&t, 0, sizeof(t));
  t.params = params;
  t.results = results;
  if (params + results > 16) abort(); /* the engine module has no such signature */
  va_start(ap, results);
  for (i = 0; i < params + results; i++) t.types[i] = (wasm_rt_type_t)va_arg(ap, int);
  va_end(ap);
  pthread_mutex_lock(&types_mu);
  for (i = 0; i < type_count; i++) {
    if (memcmp(&types[i], &t, sizeof(t)) == 0) {
      id = i + 1;
      break;
    }
  }
  if (id == 0) {
    func_type* grown = realloc(types, sizeof(*types) * (type_count + 1));
    if (!grown) abort();
    types = grown;
    types[type_count++] = t;
    id = type_count;
  }
  pthread_mutex_unlock(&types_mu);
  return id;
}

/* The heap block behind a memory of that many pages: the next power of two, so that a memory
   that grows a page at a time is copied only a logarithmic number of times. */
static size_t capacity_of(uint64_t pages) {
  size_t cap = QJS_W2C_PAGE;
  while (cap < pages * QJS_W2C_PAGE) cap *= 2;
  return cap;
}

void wasm_rt_allocate_memory(wasm_rt_memory_t* mem, uint32_t initial_pages, uint32_t max_pages) {
  mem->pages = initial_pages;
  mem->max_pages = max_pages;
  mem->size = initial_pages * QJS_W2C_PAGE;
  mem->data = calloc(capacity_of(initial_pages), 1);
  if (!mem->data) abort();
}

uint32_t wasm_rt_grow_memory(wasm_rt_memory_t* mem, uint32_t delta) {
  uint32_t old = mem->pages;
  uint64_t pages = (uint64_t)old + delta;
  uint8_t* data = mem->data;
  if (delta == 0) return old;
  if (pages > mem->max_pages || pages > 65535u) return UINT32_MAX;
  if (capacity_of(pages) > capacity_of(old)) {
    data = realloc(mem->data, capacity_of(pages));
    if (!data) return UINT32_MAX;
  }
  memset(data + (size_t)old * QJS_W2C_PAGE, 0, (size_t)delta * QJS_W2C_PAGE);
  mem->data = data;
  mem->pages = (uint32_t)pages;
  mem->size = (uint32_t)(pages * QJS_W2C_PAGE);
  return old;
}

void wasm_rt_free_memory(wasm_rt_memory_t* mem) {
  free(mem->data);
  mem->data = NULL;
  mem->size = mem->pages = 0;
}

void wasm_rt_allocate_funcref_table(wasm_rt_funcref_table_t* t, uint32_t elements,
                                    uint32_t max_elements) {
  t->size = elements;
  t->max_size = max_elements;
  t->data = calloc(elements ? elements : 1, sizeof(*t->data));
  if (!t->data) abort();
}

void wasm_rt_free_funcref_table(wasm_rt_funcref_table_t* t) {
  free(t->data);
  t->data = NULL;
  t->size = 0;
}
