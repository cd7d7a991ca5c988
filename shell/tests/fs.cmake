# Unit tests of the file service, the ignore matcher against git itself, the
# path-safety fuzz run, and the crash-safety harness.
tavrine_test(fs-test
  ${CMAKE_CURRENT_LIST_DIR}/fs-paths-test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs-scan-test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs-writes-test.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs-commands-test.cpp
  LIBS tavrine_shell_fs)

tavrine_test(fs-ignore-git-test
  ${CMAKE_CURRENT_LIST_DIR}/fs-ignore-git-test.cpp
  LIBS tavrine_shell_fs)

tavrine_test(fs-path-fuzz-test
  ${CMAKE_CURRENT_LIST_DIR}/fs-path-fuzz-test.cpp
  LIBS tavrine_shell_fs)
