# Toolchain for the runner module: clang 14 targeting wasm32-wasi with wasm
# exceptions and tail calls, linked as a reactor.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR wasm32)
set(CMAKE_C_COMPILER clang-14)
set(CMAKE_CXX_COMPILER clang++-14)
set(CMAKE_C_COMPILER_TARGET wasm32-wasi)
set(CMAKE_CXX_COMPILER_TARGET wasm32-wasi)
set(CMAKE_SYSROOT /usr)
set(CMAKE_AR llvm-ar-14 CACHE FILEPATH "")
set(CMAKE_RANLIB llvm-ranlib-14 CACHE FILEPATH "")
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)
set(CMAKE_EXECUTABLE_SUFFIX ".wasm")

if(NOT TAVRINE_WASM_OPT_LEVEL)
  set(TAVRINE_WASM_OPT_LEVEL "-Oz")
endif()
set(WASM_FLAGS "-fwasm-exceptions -mtail-call -fvisibility=hidden -ffunction-sections -fdata-sections")
set(CMAKE_C_FLAGS_INIT "${WASM_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${WASM_FLAGS}")
set(CMAKE_CXX_FLAGS_RELEASE "${TAVRINE_WASM_OPT_LEVEL} -DNDEBUG" CACHE STRING "" FORCE)
set(CMAKE_C_FLAGS_RELEASE "${TAVRINE_WASM_OPT_LEVEL} -DNDEBUG" CACHE STRING "" FORCE)
# No -O at link time: clang would run wasm-opt without the feature flags.
# -O0 here only stops clang from running wasm-opt itself at link time.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-mexec-model=reactor -Wl,--gc-sections -Wl,--strip-all -O0")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
