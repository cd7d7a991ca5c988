# gateway: the AI Gateway section of Settings → Models (gateway choice, key
# aliases, read-out, the managed route and the recommended settings) and its
# page commands.
target_sources(tavrine_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/gateway-setup.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/gateway-commands.cpp)
tavrine_test(app-gateway-test tests/gateway-setup-test.cpp tests/gateway-commands-test.cpp
  LIBS tavrine_app_core tavrine_agent_testing)
