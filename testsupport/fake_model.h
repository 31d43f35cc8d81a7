// Loopback fakes of the model side: the platform's model gateway
// ("/chat/completions" and "/device-usage") and an intranet model service
// (an OpenAI-style chat-completions endpoint). Both record every request.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "testsupport/fake_server.h"

namespace testsupport {

// One scripted chat answer: a JSON body, or server-sent events written and
// flushed one by one ("data: <event>\n\n").
struct ChatAnswer {
  int Status = 200;
  std::string Body;                 // a JSON answer when Events is empty
  std::vector<std::string> Events;  // event payloads
  std::string RetryAfter;           // "" for none

  static ChatAnswer JSON(int status, std::string body);
  static ChatAnswer Stream(std::vector<std::string> events);
  // {"error":{"code":code,"message":"..."}} with status 402 or 403.
  static ChatAnswer Refusal(int status, std::string code);
};

class FakeModelGateway {
 public:
  static base::Result<std::unique_ptr<FakeModelGateway>> Start();
  // The gateway's paths below prefix on another fake's server (which must
  // outlive this one); Close then leaves that server alone.
  static std::unique_ptr<FakeModelGateway> On(FakeServer& server, std::string prefix);

  // "http://127.0.0.1:<port>" + prefix: the gateway's BaseURL.
  std::string URL() const { return srv_->URL() + prefix_; }
  void SetChat(ChatAnswer a);
  // Statuses answered to the next usage reports, in order; afterwards 200.
  void ScriptUsage(std::vector<int> statuses);

  std::vector<RecordedRequest> ChatRequests() const;
  std::vector<RecordedRequest> UsageReports() const;
  bool WaitUsageReports(size_t n, base::Duration timeout) const;
  FakeServer& Server() { return *srv_; }
  void Close() {
    if (server_) server_->Close();
  }

 private:
  void serveOn(FakeServer& server);
  std::vector<RecordedRequest> requestsAt(const std::string& path) const;
  std::unique_ptr<FakeServer> server_;  // none when on another fake's server
  FakeServer* srv_ = nullptr;
  std::string prefix_;
  // Shared with the handlers.
  struct Script {
    base::Mutex mu;
    ChatAnswer chat GUARDED_BY(mu);
    std::vector<int> usage GUARDED_BY(mu);
  };
  std::shared_ptr<Script> script_ = std::make_shared<Script>();
};

class FakeIntranetModel {
 public:
  struct Options {
    // The usage member of the final event (or of the JSON answer).
    std::string Usage = R"({"prompt_tokens":12,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":4}})";
    // The stream always ends with the usage event (not only when asked).
    bool UsageAlways = false;
    // The final event ends with its newline.
    bool FinalNewline = true;
    // 400 or 422 to a request whose stream_options carry include_usage; 0: accepted.
    int RejectIncludeUsage = 0;
    // Status of every other answer.
    int Status = 200;
    int ContentEvents = 3;
    // Drop the connection after the first content event.
    bool Cut = false;
    // Wait before each event (a slow stream); ends early when the fake closes.
    base::Duration EventDelay{0};
  };
  static base::Result<std::unique_ptr<FakeIntranetModel>> Start(Options opts);
  static base::Result<std::unique_ptr<FakeIntranetModel>> Start() { return Start(Options{}); }
  ~FakeIntranetModel();

  // "http://127.0.0.1:<port>/v1/chat/completions".
  std::string ChatURL() const { return server_->URL() + "/v1/chat/completions"; }
  std::vector<RecordedRequest> Requests() const { return server_->Requests(); }
  // Answers in progress right now.
  int Active() const { return active_->load(); }
  void Close();

 private:
  std::unique_ptr<FakeServer> server_;
  std::shared_ptr<std::atomic<bool>> stop_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> active_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace testsupport
