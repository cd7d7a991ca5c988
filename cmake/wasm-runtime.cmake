# The C++ exception runtime for wasm. Debian's wasm32 libc++abi is built
# without exception support, so the throwing, catching and unwinding parts are
# compiled here from the runtime sources that scripts/setup unpacks.
set(TAVRINE_EH_SOURCES "${PROJECT_SOURCE_DIR}/build/third_party/emscripten/lib"
    CACHE PATH "libcxxabi and libunwind sources for the wasm exception runtime")
if(NOT EXISTS "${TAVRINE_EH_SOURCES}/libcxxabi/src/cxa_exception.cpp")
  message(FATAL_ERROR "wasm exception runtime sources missing; run scripts/setup")
endif()

add_library(wasm_eh_runtime OBJECT
  ${TAVRINE_EH_SOURCES}/libcxxabi/src/cxa_exception.cpp
  ${TAVRINE_EH_SOURCES}/libcxxabi/src/cxa_personality.cpp
  ${TAVRINE_EH_SOURCES}/libcxxabi/src/cxa_exception_storage.cpp
  ${TAVRINE_EH_SOURCES}/libunwind/src/Unwind-wasm.c)
target_include_directories(wasm_eh_runtime PRIVATE
  ${TAVRINE_EH_SOURCES}/libcxxabi/include ${TAVRINE_EH_SOURCES}/libunwind/include)
# NDEBUG matters: an assertion in the personality routine does not hold for
# wasm's single-phase unwinding.
target_compile_definitions(wasm_eh_runtime PRIVATE
  NDEBUG __USING_WASM_EXCEPTIONS__ _LIBCXXABI_HAS_NO_THREADS _LIBUNWIND_HAS_NO_THREADS
  _LIBUNWIND_DISABLE_VISIBILITY_ANNOTATIONS _LIBCPP_BUILDING_LIBRARY _LIBCXXABI_BUILDING_LIBRARY)
set_source_files_properties(${TAVRINE_EH_SOURCES}/libunwind/src/Unwind-wasm.c PROPERTIES
  COMPILE_OPTIONS "-D__EMSCRIPTEN__;-include;stdbool.h;-std=c11")

find_program(WASM_OPT wasm-opt REQUIRED)

# The shadow stack lies at the bottom of linear memory (--stack-first): a
# stack that overflows runs off the start of memory and traps, where one
# placed after the static data would silently overwrite it. The size covers
# the deepest path measured (see runner/README.md) several times over.
set(TAVRINE_WASM_STACK_SIZE 262144)  # bytes, a multiple of 16

# tavrine_wasm_module(target sources... LIBS libs...) — a reactor module with
# the exception runtime, optimised by wasm-opt into <target>.wasm.
function(tavrine_wasm_module name)
  cmake_parse_arguments(M "" "" "LIBS" ${ARGN})
  add_executable(${name}-raw ${M_UNPARSED_ARGUMENTS} $<TARGET_OBJECTS:wasm_eh_runtime>)
  target_link_libraries(${name}-raw PRIVATE ${M_LIBS})
  target_link_options(${name}-raw PRIVATE -Wl,--stack-first -Wl,-z,stack-size=${TAVRINE_WASM_STACK_SIZE})
  set_target_properties(${name}-raw PROPERTIES OUTPUT_NAME ${name}-raw)
  add_custom_command(OUTPUT ${CMAKE_CURRENT_BINARY_DIR}/${name}.wasm
    COMMAND ${WASM_OPT} --enable-exception-handling --enable-tail-call --enable-bulk-memory
            --enable-sign-ext --enable-mutable-globals --enable-nontrapping-float-to-int
            ${TAVRINE_WASM_OPT_LEVEL} --strip-debug --strip-producers
            $<TARGET_FILE:${name}-raw> -o ${CMAKE_CURRENT_BINARY_DIR}/${name}.wasm
    DEPENDS ${name}-raw
    COMMENT "wasm-opt ${name}.wasm")
  add_custom_target(${name} ALL DEPENDS ${CMAKE_CURRENT_BINARY_DIR}/${name}.wasm)
endfunction()
