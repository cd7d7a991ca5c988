# The guarded file service: path safety, the ignore-aware walker, scans and
# manifests, atomic writes, change application and the snapshot journal.
add_library(tavrine_shell_fs STATIC
  ${CMAKE_CURRENT_LIST_DIR}/paths.cpp
  ${CMAKE_CURRENT_LIST_DIR}/ignore.cpp
  ${CMAKE_CURRENT_LIST_DIR}/scan.cpp
  ${CMAKE_CURRENT_LIST_DIR}/writes.cpp
  ${CMAKE_CURRENT_LIST_DIR}/snapshots.cpp
  ${CMAKE_CURRENT_LIST_DIR}/fs-commands.cpp)
target_link_libraries(tavrine_shell_fs PUBLIC tavrine_shell_core)

include(${CMAKE_CURRENT_LIST_DIR}/tests/fs.cmake)
