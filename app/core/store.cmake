# store: local storage, the chat store and its mutators, chat utilities, the
# workspace run lock and run control, with their commands.
target_sources(tavrine_app_core PRIVATE local-storage.cpp chat-utils.cpp)
tavrine_test(app-store-test tests/store-local-storage-test.cpp tests/chat-utils-test.cpp LIBS tavrine_app_core)
