# connection: the desktop's HTTP client and the runner connection check.
target_sources(tavrine_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/desktop-http.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/runner-compatibility.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/connection-commands.cpp)
find_program(NODE_EXECUTABLE node REQUIRED)
# The fake runner of the tests: Debian's cpp-httplib is a compiled library.
find_package(PkgConfig REQUIRED)
pkg_check_modules(CPP_HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
tavrine_test(app-connection-test tests/desktop-http-test.cpp tests/runner-compat-test.cpp
  tests/connection-local-runner-test.cpp LIBS tavrine_app_core PkgConfig::CPP_HTTPLIB)
target_compile_definitions(app-connection-test PRIVATE TAVRINE_NODE="${NODE_EXECUTABLE}"
  TAVRINE_SOURCE_DIR="${PROJECT_SOURCE_DIR}")
