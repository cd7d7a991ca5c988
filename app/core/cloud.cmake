# cloud: the cloud run (workspace upload, the remote session followed,
# changes synced back into the folder) and its commands.
target_sources(tavrine_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/cloud-request.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/cloud-session.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/cloud-runs.cpp)
tavrine_test(app-cloud-test tests/cloud-request-test.cpp tests/cloud-session-test.cpp
  LIBS tavrine_app_core tavrine_agent_testing)
