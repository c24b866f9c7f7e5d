# Writes the boot harness into a C++ source as one raw string: cmake -DIN=... -DOUT=... -P embed.cmake
file(READ ${IN} text)
string(FIND "${text}" ")qjsboot\"" clash)
if(NOT clash EQUAL -1)
  message(FATAL_ERROR "the harness text holds the raw string's closing delimiter")
endif()
file(WRITE ${OUT}.tmp "// Made by embed.cmake from plugin-quickjs.esm.js.\n#include \"kiln/plugin/host/brisel-quickjs/harness.h\"\n\nnamespace kiln::plugin::host::brisel_quickjs {\n\nconst std::string_view kBootHarness = R\"qjsboot(${text})qjsboot\";\n\n}  // namespace kiln::plugin::host::brisel_quickjs\n")
file(COPY_FILE ${OUT}.tmp ${OUT} ONLY_IF_DIFFERENT)
file(REMOVE ${OUT}.tmp)
