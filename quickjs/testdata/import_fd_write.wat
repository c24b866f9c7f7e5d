;; Imports fd_write without its parameters.
(module
  (import "wasi_snapshot_preview1" "fd_write" (func $w))
  (memory (export "memory") 1)
  (func (export "run") (call $w)))
