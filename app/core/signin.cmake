# signin: the Cloudflare sign-in, its keychain records and its page commands.
target_sources(tavrine_app_core PRIVATE ${CMAKE_CURRENT_LIST_DIR}/oauth-config.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/oauth.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/secrets-store.cpp
                                        ${CMAKE_CURRENT_LIST_DIR}/signin-commands.cpp)
tavrine_test(app-signin-test tests/oauth-pkce-test.cpp tests/oauth-flow-test.cpp tests/oauth-token-test.cpp
  LIBS tavrine_app_core PkgConfig::CPP_HTTPLIB)
