#include "runner/auth-gate.h"

#include <gtest/gtest.h>

#include "contracts/push.h"
#include "runner/platform/testing/fake-platform.h"

namespace tavrine::runner {
namespace {

using testing::makeRequest;

TEST(AuthGate, ClientKey) {
  auto r = makeRequest("GET", "/", {{"x-forwarded-for", " 10.0.0.1 , 10.0.0.2"}});
  EXPECT_EQ(authClientKey(r), "10.0.0.1");
  r.headers.set("cf-connecting-ip", "1.2.3.4");
  EXPECT_EQ(authClientKey(r), "1.2.3.4");
  EXPECT_EQ(authClientKey(makeRequest("GET", "/")), "anon");
}

TEST(AuthGate, PresentedPassword) {
  struct Case {
    HttpHeaders headers;
    Gate gate;
    const char* expected;
  } cases[] = {
      {{{"authorization", "Bearer pw"}}, Gate::Api, "pw"},
      {{{"authorization", "bearer   pw"}}, Gate::Api, "pw"},
      {{{"authorization", "pw"}}, Gate::Api, "pw"},
      {{}, Gate::Api, ""},
      {{{"sec-websocket-protocol", "tavrine, " + encodeWsBearerProtocol("pw")}}, Gate::Api, ""},
      {{{"sec-websocket-protocol", "tavrine, " + encodeWsBearerProtocol("p\xC3\xA4")}}, Gate::WebSocket, "p\xC3\xA4"},
      {{{"authorization", "Bearer a"}, {"sec-websocket-protocol", encodeWsBearerProtocol("b")}}, Gate::WebSocket, "a"},
  };
  for (auto& c : cases) {
    auto r = makeRequest("GET", "/api/x", c.headers);
    EXPECT_EQ(presentedPassword(r, c.gate), c.expected);
  }
}

}  // namespace
}  // namespace tavrine::runner
