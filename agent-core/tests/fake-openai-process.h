// Runs tests/fake-openai/cli.mjs as a child process on a free port.
#pragma once

#include "base/testing/node-server-process.h"

namespace tavrine::fakes {

class FakeOpenAIProcess : public tavrine::testing::NodeServerProcess {
 public:
  FakeOpenAIProcess() : NodeServerProcess(TAVRINE_NODE, TAVRINE_FAKE_OPENAI_CLI) {}
};

}  // namespace tavrine::fakes
