;; An engine module that lacks JS_FreeValue and qjs_destroy.
(module
  (memory (export "memory") 1)
  (func (export "malloc") (param i32) (result i32) (i32.const 16))
  (func (export "free") (param i32))
  (func (export "JS_NewRuntime") (result i32) (i32.const 0))
  (func (export "JS_FreeRuntime") (param i32))
  (func (export "JS_NewContext") (param i32) (result i32) (i32.const 0))
  (func (export "JS_FreeContext") (param i32))
  (func (export "JS_Eval") (param i32 i32 i32 i32 i32) (result i64) (i64.const 0))
  (func (export "js_std_loop_once") (param i32) (result i32) (i32.const -1))
  (func (export "qjs_init_argv") (param i32 i32) (result i32) (i32.const 0))
  (func (export "qjs_get_context") (result i32) (i32.const 1)))
