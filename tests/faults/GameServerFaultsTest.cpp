// A game server that misbehaves: the page it breaks gets a clear error page
// in time, and the next page through the program works.
#include <gmock/gmock.h>

#include "faults/FaultRun.h"

namespace tarnwick {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

struct ServerFault {
  const char* name;
  const char* path;  // what the browser asks for; the fake answers it so
};

const ServerFault kServerFaults[] = {
    {"silent", "/__silent"},
    {"half a head", "/__fault?kind=halfhead"},
    {"one byte a second", "/__trickle?every=1&for=60"},
    {"reset mid-body", "/__fault?kind=resetbody"},
    {"garbage", "/__raw?%00%FF%FEnot%20http%20at%20all%0D%0A%0D%0A%00%00"},
    {"a length of 10 GB", "/__fault?kind=hugelength"},
};

TEST(GameServerFaults, EachBrokenAnswerGivesAnErrorPageAndTheNextPageWorks) {
  testing::FaultRun run;
  ASSERT_THAT(run.page("/main.php"), HasSubstr("main page"));
  for (const ServerFault& fault : kServerFaults) {
    SCOPED_TRACE(fault.name);
    const std::string broken = run.page(fault.path);
    EXPECT_THAT(broken, StartsWith("HTTP/1.1 200 "));
    EXPECT_THAT(broken, HasSubstr("process-page.lua exception: "));
    EXPECT_THAT(run.page("/main.php"), HasSubstr("main page"));
  }
}

}  // namespace
}  // namespace tarnwick
