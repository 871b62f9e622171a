// The default scripts of scripts/: pages and chat pass through byte for
// byte, and intercept.lua fetches the requested page.
#include <gmock/gmock.h>

#include "Lua/ScriptHostFixture.h"

namespace tarnwick {
namespace {

// Runs the default scripts themselves, where tests on the plain fixture write small ones of their
// own.
class DefaultScriptsTest : public testing::ScriptHostTest {
 protected:
  DefaultScriptsTest() {
    // The source is read from the source tree, so an edited default script is tested as it stands.
    // The folder name is appended directly, so workDir has to end with a separator. Overwriting
    // keeps the copy from throwing when a target file already exists.
    std::filesystem::copy(std::string(TARNWICK_SOURCE_DIR) + "/scripts", dirs.workDir + "scripts",
                          std::filesystem::copy_options::overwrite_existing | std::filesystem::copy_options::recursive);
  }
  // Folds both outcomes into one string, so that a failing script shows its message in the
  // comparison instead of ending the test with a bad variant access.
  std::string intercepted(const std::string& url, const Params& params, const std::string& type) {
    const auto result = run_intercept_script(ref(true), parse_uri_or_fail(url), params, type);
    if (const auto* ok = std::get_if<InterceptResult>(&result)) return ok->page + " | " + ok->uri.toString();
    return "failure: " + std::get<ScriptFailure>(result).message;
  }
};

TEST_F(DefaultScriptsTest, PagesAndChatPassThroughUnchanged) {
  // The explicit length is needed because of the NUL: 6 bytes of "<html>" plus 6 single bytes make
  // 12, while a plain literal would end after "<html>".
  std::string page("<html>\0\x01\x7f\x80\xe9\xff", 12);
  for (int b = 0; b < 256; ++b) page += static_cast<char>(b);
  const Uri u = parse_uri_or_fail("/main.php?a=1");
  for (const bool readable : {true, false}) {
    const RefType r = ref(readable);
    EXPECT_EQ(text(run_process_page_script(r, u, u, page, {{"a", "1"}})), page);
    EXPECT_EQ(text(run_printer_script(r, u, u, page, {})), page);
    EXPECT_EQ(text(run_automate_script(r, u, u, page, {})), page);
    EXPECT_EQ(text(run_chat_script(r, u, u, page, {})), page);
    // An empty text is how this script leaves the outgoing chat line as it is.
    EXPECT_EQ(text(run_sendchat_script(r, parse_uri_or_fail("/submitnewchat.php?graf=hi"), {{"graf", "hi"}})), "");
    EXPECT_NO_THROW(run_sentchat_script(r, page));
  }
  EXPECT_THAT(console.lines(), ::testing::IsEmpty());
}

TEST_F(DefaultScriptsTest, InterceptFetchesTheRequestedPage) {
  // The address after the bar is the one the load ended at, not the one requested, so it is the
  // same for these four calls.
  const std::string fetched = loadAnswer.body + " | /final.php?z=9";
  EXPECT_EQ(intercepted("/main.php", {}, "GET"), fetched);
  EXPECT_EQ(intercepted("/inv.php?which=2&x=a+b", {{"which", "2"}, {"x", "a b"}}, "GET"), fetched);
  EXPECT_EQ(intercepted("/act.php", {{"action", "go"}, {"pwd", "p"}}, "POST"), fetched);
  EXPECT_EQ(intercepted("/act.php", {}, "POST"), fetched);
  const auto all = loads.get();
  ASSERT_EQ(all.size(), 4u);
  EXPECT_EQ(all[0].uri.toString(), "/main.php");  // no stray "?"
  // A GET has no form parameters at all, while the POST without fields below has an empty list.
  // The two must stay distinct, or that POST would look like a GET.
  EXPECT_FALSE(all[0].formParams);
  EXPECT_EQ(all[1].uri.toString(), "/inv.php?which=2&x=a+b");
  EXPECT_EQ(all[2].uri.toString(), "/act.php");
  EXPECT_EQ(all[2].formParams, (Params{{"action", "go"}, {"pwd", "p"}}));
  EXPECT_EQ(all[3].formParams, Params{});

  EXPECT_EQ(intercepted("/tarnwick-automation-script", {}, "GET"),
            "<html><body><p>No automation script is installed.</p></body></html> | /tarnwick-automation-script");
  // The count is still 4, so the automation address was answered by the script without a load.
  EXPECT_EQ(loads.get().size(), 4u);
}

}  // namespace
}  // namespace tarnwick
