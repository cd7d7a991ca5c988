# models: the model catalog, the model preferences over local storage and
# their page commands.
target_sources(tavrine_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/models.cpp ${CMAKE_CURRENT_LIST_DIR}/model-prefs.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/model-commands.cpp)
tavrine_test(app-models-test tests/models-catalog-test.cpp tests/models-prefs-test.cpp tests/models-commands-test.cpp
  LIBS tavrine_app_core tavrine_agent_testing)
