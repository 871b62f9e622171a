// The page road against the fake game server on 127.0.0.1, through the
// real game-server client (request workers, status loads, logins); scripts
// and the state store stay stand-ins.
#pragma once

#include "Brelm/Http/ApiStatus.h"
#include "fakes/FakeServer.h"
#include "proxy/DispatcherImpl.h"
#include "proxy/RoadFixture.h"

namespace tarnwick::testing {

class RoadEndToEndTest : public RoadTest {
 protected:
  explicit RoadEndToEndTest(std::optional<CertFiles> tls = std::nullopt, std::string host = "127.0.0.1")
      : RoadTest(true), fake(std::move(tls)) {
    baseUrl = (fake.baseUrl().rfind("https:", 0) == 0 ? "https://" : "http://") + host + ":" +
              std::to_string(fake.port()) + "/";
    parts->game = realRoadParts()->game;
    if (baseUrl.rfind("http:", 0) == 0) fake.control("session=sess1");
  }

  FakeServer fake;

  Response dispatch(const std::string& uri, std::optional<Params> body = std::nullopt,
                    std::optional<std::string> cookie = "PHPSESSID=sess1") {
    return dispatchRequest(parts, sessions.finder(), parse_uri_or_fail(uri), body, baseRef(std::move(cookie)));
  }

  // Waits for the status load in flight in the session, so that no request
  // of the test outlives it.
  void settle(const std::optional<std::string>& cookie = "PHPSESSID=sess1") {
    EXPECT_TRUE(
        sessions.sessionFor(cookie, baseUrl).serverSessionData->apiStatusVar.get().waitFor(std::chrono::seconds(30)));
    forks.joinAll();
    waitForRows();
  }

  long requestsFor(const std::string& pathPrefix) const {
    long count = 0;
    for (const std::string& request : fake.requests())
      if (request.find(" " + fake.baseUrl() + pathPrefix) != std::string::npos ||
          request.find(" " + pathPrefix) != std::string::npos)
        ++count;
    return count;
  }
};

}  // namespace tarnwick::testing
