/* The engine module's bytes, for runtimes that compile it when the program runs. */
__asm__(".section .rodata\n"
        ".global qjs_wasi_wasm\n"
        ".balign 16\n"
        "qjs_wasi_wasm:\n"
        ".incbin \"" QJS_WASM_PATH "\"\n"
        ".global qjs_wasi_wasm_end\n"
        "qjs_wasi_wasm_end:\n"
        ".byte 0\n"
        ".previous\n");
