# connection: the desktop's HTTP client and the runner connection check.
target_sources(tavrine_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/desktop-http.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/runner-compatibility.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/connection-commands.cpp)
