# store: local storage, the chat store and its mutators, chat utilities, the
# workspace run lock and run control, with their commands.
target_sources(tavrine_app_core PRIVATE local-storage.cpp chat-utils.cpp chat-store.cpp run-locks.cpp run-utils.cpp
                                        store-commands.cpp)
tavrine_test(
  app-store-test
  tests/store-local-storage-test.cpp
  tests/chat-utils-test.cpp
  tests/chat-store-test.cpp
  tests/chat-store-mutators-test.cpp
  tests/store-crash-test.cpp
  tests/run-locks-test.cpp
  tests/run-utils-test.cpp
  tests/store-commands-test.cpp
  tests/run-recorder-test.cpp
  LIBS tavrine_app_core)
