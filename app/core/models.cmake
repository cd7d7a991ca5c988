# models: the model catalog, the model preferences over local storage and
# their page commands.
target_sources(tavrine_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/models.cpp)
tavrine_test(app-models-test tests/models-catalog-test.cpp LIBS tavrine_app_core)
