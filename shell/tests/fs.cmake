# Unit tests of the file service, the ignore matcher against git itself, the
# path-safety fuzz run, and the crash-safety harness.
tavrine_test(fs-test
  ${CMAKE_CURRENT_LIST_DIR}/fs-paths-test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs-scan-test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs-ignore-test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs-writes-test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs-commands-test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs-result-order-test.cpp
  LIBS tavrine_shell_fs)

tavrine_test(fs-ignore-git-test
  ${CMAKE_CURRENT_LIST_DIR}/fs-ignore-git-test.cpp
  LIBS tavrine_shell_fs)

tavrine_test(fs-path-fuzz-test
  ${CMAKE_CURRENT_LIST_DIR}/fs-path-fuzz-test.cpp
  LIBS tavrine_shell_fs)

# Crash safety: SIGKILL in the middle of writes, deletes and batch
# applications (node harness; `fs-invoke` is `tavrine --invoke` without the
# window libraries, so the many short processes start quickly).
add_executable(fs-invoke ${CMAKE_CURRENT_LIST_DIR}/fs-invoke.cpp)
target_link_libraries(fs-invoke PRIVATE tavrine_shell_fs tavrine_shell_core)
find_program(TAVRINE_NODE node REQUIRED)
add_test(NAME fs-crash-safety
         COMMAND ${TAVRINE_NODE} ${PROJECT_SOURCE_DIR}/tests/fs/crash-safety.mjs $<TARGET_FILE:fs-invoke> 40)
set_tests_properties(fs-crash-safety PROPERTIES TIMEOUT 300)

# libFuzzer over the same guards; built on request only.
if(CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  add_executable(fs-path-fuzzer EXCLUDE_FROM_ALL ${CMAKE_CURRENT_LIST_DIR}/fs-path-fuzzer.cpp)
  target_compile_options(fs-path-fuzzer PRIVATE -fsanitize=fuzzer,address)
  target_link_options(fs-path-fuzzer PRIVATE -fsanitize=fuzzer,address)
  target_link_libraries(fs-path-fuzzer PRIVATE tavrine_shell_fs)
endif()
