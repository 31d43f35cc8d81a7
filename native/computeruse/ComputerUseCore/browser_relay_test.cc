#include "native/computeruse/ComputerUseCore/browser_relay.h"

#include <gtest/gtest.h>

namespace cucore::BrowserRelay {
namespace {

TEST(BrowserRelayFilter, TableOfRequests) {
  struct Case {
    std::string line;
    bool forwarded;
  };
  const Case cases[] = {
      // trusted_session_begin
      {R"({"method":"trusted_session_begin","args":{"mode":"standard","public_session":"ostrel-browser-s1","ttl_seconds":1800,"idle_ttl_seconds":300}})", true},
      {R"({"method":"trusted_session_begin","args":{"mode":"standard","capability_manifest_path":null,"bounded_manifest_path":null}})", true},
      {R"({"method":"trusted_session_begin","args":{"mode":"standard","capability_manifest_path":"/tmp/m"}})", false},
      {R"({"method":"trusted_session_begin","args":{"mode":"standard","bounded_manifest_path":"/tmp/m"}})", false},
      {R"({"method":"trusted_session_begin","args":{"mode":"bounded"}})", false},
      {R"({"method":"trusted_session_begin","args":{"mode":"standard","extra":1}})", false},
      {R"({"method":"trusted_session_begin","args":{}})", false},
      {R"({"method":"trusted_session_begin"})", false},
      {R"({"method":"trusted_session_begin","name":"x","args":{"mode":"standard"}})", false},
      // trusted_session_end
      {R"({"method":"trusted_session_end"})", true},
      {R"({"method":"trusted_session_end","args":{}})", true},
      {R"({"method":"trusted_session_end","args":{"a":1}})", false},
      {R"({"method":"trusted_session_end","name":"capability"})", false},
      {R"({"method":"trusted_session_end","args":null})", false},
      // ostrel_task_tab
      {R"({"method":"ostrel_task_tab","name":"capability"})", true},
      {R"({"method":"ostrel_task_tab","name":"capability","args":{}})", true},
      {R"({"method":"ostrel_task_tab","name":"capability","args":{"a":1}})", false},
      {R"({"method":"ostrel_task_tab","name":"open","args":{"pid":1,"window_id":2,"url":"https://example.test/"}})", true},
      {R"({"method":"ostrel_task_tab","name":"navigate","args":{}})", true},
      {R"({"method":"ostrel_task_tab","name":"observe","args":{"tab_id":"t"}})", true},
      {R"({"method":"ostrel_task_tab","name":"click","args":{"tab_id":"t","button_id":"b"}})", true},
      {R"({"method":"ostrel_task_tab","name":"close","args":{"tab_id":"t"}})", true},
      {R"({"method":"ostrel_task_tab","name":"close"})", false},
      {R"({"method":"ostrel_task_tab","name":"close","args":null})", false},
      {R"({"method":"ostrel_task_tab","name":"close","args":[]})", false},
      {R"({"method":"ostrel_task_tab","name":"capture","args":{"tab_id":"t","save_browser_screenshots":true}})", true},
      {R"({"method":"ostrel_task_tab","name":"capture","args":{"tab_id":"t","save_browser_screenshots":false}})", false},
      {R"({"method":"ostrel_task_tab","name":"capture","args":{"tab_id":"t","save_browser_screenshots":1}})", false},
      {R"({"method":"ostrel_task_tab","name":"capture","args":{"tab_id":"","save_browser_screenshots":true}})", false},
      {R"({"method":"ostrel_task_tab","name":"capture","args":{"tab_id":"t","save_browser_screenshots":true,"x":1}})", false},
      {R"({"method":"ostrel_task_tab","name":"capture","args":{"save_browser_screenshots":true}})", false},
      {R"({"method":"ostrel_task_tab","name":"Capture","args":{}})", false},
      {R"({"method":"ostrel_task_tab","name":"download","args":{}})", false},
      {R"({"method":"ostrel_task_tab","args":{}})", false},
      {R"({"method":"ostrel_task_tab","name":7,"args":{}})", false},
      {R"({"method":"ostrel_task_tab","name":null,"args":{}})", false},
      // the object itself
      {R"({"method":"ostrel_task_tab","name":"open","args":{},"id":1})", false},
      {R"({"method":"Trusted_session_end"})", false},
      {R"({"method":3})", false},
      {R"({"name":"open","args":{}})", false},
      {R"(["method"])", false},
      {R"("trusted_session_end")", false},
      {R"({"method":"trusted_session_end"} {})", false},
      {"not json", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(Request(c.line).has_value(), c.forwarded);
  }
}

TEST(BrowserRelayFilter, ForwardsTheParsedObjectReEncoded) {
  auto fwd = Request(" {\"name\" : \"observe\", \"method\":\"ostrel_task_tab\", \"args\":{\"tab_id\":\"a/b<c>\"}} ");
  ASSERT_TRUE(fwd);
  EXPECT_EQ(*fwd, R"({"args":{"tab_id":"a/b<c>"},"method":"ostrel_task_tab","name":"observe"})");
}

TEST(BrowserRelayFilter, RequestLimitIsCountedBeforeParsing) {
  std::string head = R"({"method":"ostrel_task_tab","name":"open","args":{"url":")";
  std::string tail = "\"}}";
  std::string exact = head + std::string(RequestLimit - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(exact.size(), RequestLimit);
  EXPECT_TRUE(Request(exact));
  std::string over = head + std::string(RequestLimit + 1 - head.size() - tail.size(), 'a') + tail;
  EXPECT_FALSE(Request(over));
}

TEST(BrowserRelayFilter, Answers) {
  struct Case {
    std::string line;
    bool relayed;
  };
  const Case cases[] = {
      {R"({"ok":true,"result":{"tab_id":"t"}})", true},
      {R"({"ok":false,"error":"no such tab"})", true},
      {R"({"ok":1})", false},
      {R"({"ok":0})", false},
      {R"({"ok":"true"})", false},
      {R"({"ok":null})", false},
      {R"({"result":{}})", false},
      {R"([{"ok":true}])", false},
      {"", false},
      {"{\"ok\":true", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    EXPECT_EQ(IsResponse(c.line), c.relayed);
  }
  std::string head = "{\"ok\":true,\"data\":\"";
  std::string exact = head + std::string(ResponseLimit - head.size() - 2, 'x') + "\"}";
  ASSERT_EQ(exact.size(), ResponseLimit);
  EXPECT_TRUE(IsResponse(exact));
  EXPECT_FALSE(IsResponse(head + std::string(ResponseLimit - head.size() - 1, 'x') + "\"}"));
}

TEST(BrowserRelayFilter, RefusalLines) {
  EXPECT_EQ(RefusalLine(RefusalUnsigned), R"({"error":"Browser relay requires a signed Local","exit_code":77,"ok":false})");
  EXPECT_EQ(RefusalLine(RefusalUnsupported), R"({"error":"Browser relay request is unsupported","exit_code":65,"ok":false})");
  EXPECT_EQ(RefusalLine(RefusalUnavailable), R"({"error":"Browser driver relay is unavailable","exit_code":69,"ok":false})");
  EXPECT_EQ(RefusalLine(RefusalInvalidResponse),
            R"({"error":"Browser driver relay returned an invalid response","exit_code":70,"ok":false})");
}

}  // namespace
}  // namespace cucore::BrowserRelay
