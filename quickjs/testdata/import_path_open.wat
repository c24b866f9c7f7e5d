;; Imports path_open with one parameter of its nine.
(module
  (import "wasi_snapshot_preview1" "path_open" (func $o (param i32) (result i32)))
  (memory (export "memory") 1)
  (func (export "run") (result i32) (call $o (i32.const 3))))
