# Writes wallet_wasm.js (emscripten's loader, then binding.js) and prints the
# module's size, raw and Brotli-compressed as the asset table serves it.
# Run by the wallet_wasm_bg target: cmake -DGLUE= -DBINDING= -DOUT= -DWASM= -P package.cmake
file(READ ${GLUE} glue)
file(READ ${BINDING} binding)
file(WRITE ${OUT} "${glue}${binding}")
file(SIZE ${WASM} raw)
find_program(BROTLI brotli)
if(BROTLI)
  execute_process(COMMAND ${BROTLI} -c -q 11 ${WASM} OUTPUT_FILE ${WASM}.br RESULT_VARIABLE failed)
  if(NOT failed)
    file(SIZE ${WASM}.br compressed)
    file(REMOVE ${WASM}.br)
    message(STATUS "wallet_wasm_bg.wasm: ${raw} bytes, ${compressed} Brotli-compressed "
                   "(goal: at most 850000 and 175000)")
    return()
  endif()
endif()
message(STATUS "wallet_wasm_bg.wasm: ${raw} bytes (no brotli program to measure the compressed size)")
