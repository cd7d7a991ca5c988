# local-agent: the local run (tools over the guarded file commands, the
# runner's completion endpoint as the model) and its commands.
target_sources(tavrine_app_core PRIVATE remote-provider.cpp local-agent.cpp local-agent-runs.cpp)
tavrine_test(app-local-agent-test tests/local-agent-provider-test.cpp tests/local-agent-session-test.cpp
  tests/local-agent-runs-test.cpp tests/local-agent-tools-test.cpp LIBS tavrine_app_core tavrine_agent_testing)
