// A loopback stand-in for an upstream chat-completions model service, for
// the model proxy's tests and benchmarks: streams event-stream chunks on a
// schedule (each may carry its send time), refuses with a status and
// Retry-After, or hangs until the caller goes away; records every request
// with its headers.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/net/httpserver.h"
#include "base/mutex.h"
#include "testsupport/fake_server.h"

namespace testsupport {

struct UpstreamScript {
  int Status = 200;
  std::string RetryAfter;  // sent when not empty
  std::string Body;        // the answer when Status is not 200
  // Answers nothing until the caller goes away or the fake closes.
  bool Hang = false;
  // Event payloads, each sent as "data: <payload>\n\n" and flushed.
  std::vector<std::string> Events;
  // Or generated events: Count of them, each EventBytes long in all,
  // Interval apart, carrying their send time ({"t":<steady ns>,"p":"..."}).
  int Count = 0;
  size_t EventBytes = 200;
  base::Duration Interval{0};
  // Or one long answer of TotalBytes, written in pieces of PieceBytes.
  size_t TotalBytes = 0;
  size_t PieceBytes = 16 << 10;
  // After what is above, the connection is dropped: the answer never ends.
  bool Cut = false;
};

class FakeUpstream {
 public:
  static base::Result<std::unique_ptr<FakeUpstream>> Start();
  ~FakeUpstream();

  // "http://127.0.0.1:<port>": a base address whose "/chat/completions" answers.
  std::string URL() const { return server_->URL(); }
  void SetScript(UpstreamScript s);
  std::vector<RecordedRequest> Requests() const;
  bool WaitRequests(size_t n, base::Duration timeout) const;
  // Hanging answers whose caller went away.
  int Abandoned() const { return st_->abandoned.load(); }
  // Waits until at least n hanging answers were abandoned by their caller.
  bool WaitAbandoned(int n, base::Duration timeout) const;
  void Close();

  // The send time carried by a generated event's payload, or -1.
  static int64_t StampOf(std::string_view payload);

  struct State {
    base::Mutex mu;
    base::CondVar cv;  // a request came, or a caller left a hanging answer
    UpstreamScript script GUARDED_BY(mu);
    std::vector<RecordedRequest> requests GUARDED_BY(mu);
    std::atomic<bool> stop{false};
    std::atomic<int> abandoned{0};
  };

 private:
  FakeUpstream() = default;
  std::shared_ptr<State> st_ = std::make_shared<State>();
  std::unique_ptr<base::httpserver::Server> server_;
};

}  // namespace testsupport
