# deploy: the runner deployment (ownership, migrations and bucket rules, the
# saved runner credential, the deploy procedure).
target_sources(tavrine_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/deploy-migrations.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/deployment-state.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/deploy.cpp)
tavrine_test(app-deploy-test tests/deploy-migrations-test.cpp tests/deploy-state-test.cpp tests/deploy-procedure-test.cpp
  LIBS tavrine_app_core tavrine_agent_testing)
