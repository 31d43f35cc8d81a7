#include "testsupport/pid_server.h"

#include <stdexcept>

#include "base/json.h"

namespace testsupport {

PidServer::PidServer(std::string path, std::optional<std::string> answer)
    : path_(std::move(path)), answer_(std::move(answer)) {
  auto l = base::unixsock::Listener::Listen(path_);
  if (!l) throw std::runtime_error("pid server: " + l.error().message());
  listener_ = std::move(*l);
  std::tie(ctx_, cancel_) = base::WithCancel(base::Context::Background());
  (void)tasks_.Go([this](const base::Context&) { serve(); });
}

PidServer::~PidServer() {
  cancel_();
  listener_->Close();
  tasks_.Wait();
}

std::vector<PidReport> PidServer::Reports() {
  std::lock_guard lock(mu_);
  return reports_;
}

void PidServer::serve() {
  for (;;) {
    auto conn = listener_->Accept(ctx_);
    if (!conn) return;
    // One launcher at a time is enough for tests; each exchange is short.
    auto line = (*conn)->ReadLine(ctx_, 4096);
    if (!line) continue;
    PidReport r{.Line = *line};
    if (auto v = base::json::Parse(*line, 4096); v && v->is_object()) {
      if (auto it = v->find("process_id"); it != v->end() && it->is_string()) r.ProcessID = it->template get<std::string>();
      if (auto it = v->find("pid"); it != v->end() && it->is_number_integer()) r.Pid = it->template get<int64_t>();
      if (auto it = v->find("pgid"); it != v->end() && it->is_number_integer()) r.Pgid = it->template get<int64_t>();
    }
    {
      std::lock_guard lock(mu_);
      reports_.push_back(std::move(r));
    }
    if (answer_) (void)(*conn)->Write(ctx_, *answer_ + "\n");
    (*conn)->Close();
  }
}

}  // namespace testsupport
