# deploy: the runner deployment (ownership, migrations and bucket rules, the
# saved runner credential, the deploy procedure and its page commands).
target_sources(tavrine_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/deploy-migrations.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/deployment-state.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/deploy.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/deploy-commands.cpp)
# Where a build run from its tree finds the payload it deploys.
set_source_files_properties(${CMAKE_CURRENT_LIST_DIR}/deploy-commands.cpp PROPERTIES COMPILE_DEFINITIONS
  "TAVRINE_DEFAULT_PAYLOAD_DIR=\"${PROJECT_SOURCE_DIR}/build/payload\";TAVRINE_VIEWER_PLACEHOLDER_DIR=\"${PROJECT_SOURCE_DIR}/runner/host/viewer-placeholder\"")
tavrine_test(app-deploy-test tests/deploy-migrations-test.cpp tests/deploy-state-test.cpp
  tests/deploy-procedure-test.cpp tests/deploy-commands-test.cpp LIBS tavrine_app_core tavrine_agent_testing)
# The page's side of a deployment for tests/app/deploy.test.mjs.
add_executable(deploy-page tests/deploy-page.cpp)
target_link_libraries(deploy-page PRIVATE tavrine_app_core tavrine_shell_platform)
