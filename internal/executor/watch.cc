// The control-channel watch: the dial watch wraps each control connection in
// a status connection, whose frames pass the process watch, the busy watch
// and the desktop-control watch before they go on unchanged.
#include <string.h>

#include "base/json.h"
#include "base/rpc_codes.h"
#include "internal/executor/runner.h"
#include "internal/executor/steps.h"
#include "internal/executor/turns.h"
#include "internal/executor/watch.h"

namespace ostrel::executor {

namespace {

constexpr std::string_view turnStartMethod = "\"turn.start\"";
// base::rpc::executor::Busy as it appears in a frame's bytes, searched before
// decoding.
constexpr std::string_view busyCode = "-32009";
constexpr std::string_view methodKey = "\"method\"";

bool contains(std::string_view frame, std::string_view marker) {
  return memmem(frame.data(), frame.size(), marker.data(), marker.size()) != nullptr;
}

// A member of an object, or null when v is not one or lacks it.
const base::json::Value* member(const base::json::Value& v, const char* key) {
  if (!v.is_object()) return nullptr;
  auto it = v.find(key);
  return it == v.end() ? nullptr : &*it;
}

// The request id's JSON text ("7", "\"7\""), or empty when absent or null.
std::string idText(const base::json::Value& v) {
  const auto* id = member(v, "id");
  if (!id || id->is_null()) return "";
  if (!id->is_string() && !id->is_number()) return "";
  return id->dump();
}

std::string stringMember(const base::json::Value* v, const char* key) {
  const auto* m = v ? member(*v, key) : nullptr;
  return m && m->is_string() ? m->get<std::string>() : std::string();
}

}  // namespace

// ---- Busy watch ----

void BusyWatch::read(std::string_view frame) {
  if (!contains(frame, turnStartMethod)) return;
  auto v = base::json::Parse(frame, frame.size() + 1);
  if (!v || !v->is_object()) return;
  if (stringMember(&*v, "method") != "turn.start") return;
  std::string id = idText(*v);
  if (id.empty()) return;
  std::string session = stringMember(member(*v, "params"), "session_id");
  std::lock_guard lk(mu);
  if (pending.size() < static_cast<size_t>(busyPendingMax)) pending.emplace(std::move(id), std::move(session));
}

void BusyWatch::write(std::string_view frame) {
  {
    std::lock_guard lk(mu);
    if (pending.empty()) return;
  }
  // Requests and notifications go by without decoding.
  if (contains(frame, methodKey) && !contains(frame, busyCode)) return;
  auto v = base::json::Parse(frame, frame.size() + 1);
  if (!v || !v->is_object()) return;
  if (const auto* m = member(*v, "method"); m && !(m->is_string() && m->get<std::string>().empty())) return;
  std::string id = idText(*v);
  if (id.empty()) return;
  const auto* err = member(*v, "error");
  const auto* code = err ? member(*err, "code") : nullptr;
  bool busy = code && code->is_number_integer() && code->get<int64_t>() == base::rpc::executor::Busy;
  std::string session;
  {
    std::lock_guard lk(mu);
    auto it = pending.find(id);
    if (it == pending.end()) return;
    session = std::move(it->second);
    pending.erase(it);
  }
  if (!busy) return;
  logBrainBusy(log, session, static_cast<int64_t>(Working(turns.get()).size()), max);
}

void logBrainBusy(const obs::Logger& log, std::string_view session, int64_t running, int64_t max) {
  log.Warn("brain turn refused: all turn slots are in use",
           {{"event", "brain_busy"}, {"session", session}, {"turns_running", running}, {"turns_max", max}});
}

// ---- Status connection ----

namespace {

class statusConn final : public qevexecutor::Conn {
 public:
  statusConn(std::unique_ptr<qevexecutor::Conn> next, std::function<void(std::string_view)> processWatch,
             std::shared_ptr<BusyWatch> busy, std::shared_ptr<ControlWatch> control)
      : next_(std::move(next)),
        processWatch_(std::move(processWatch)),
        busy_(std::move(busy)),
        control_(std::move(control)) {}

  base::Error Close(int code, std::string_view reason) override { return next_->Close(code, reason); }
  std::string Subprotocol() const override { return next_->Subprotocol(); }

  base::Result<std::string> Read(const base::Context& ctx) override {
    auto frame = next_->Read(ctx);
    if (!frame) return frame;
    if (busy_) busy_->read(*frame);
    return controlFilter(control_.get(), std::move(*frame));
  }

  base::Error Write(const base::Context& ctx, std::string_view frame) override {
    processWatch_(frame);
    if (busy_) busy_->write(frame);
    controlResponse(control_.get(), frame);
    return next_->Write(ctx, frame);
  }

 private:
  std::unique_ptr<qevexecutor::Conn> next_;
  std::function<void(std::string_view)> processWatch_;
  std::shared_ptr<BusyWatch> busy_;
  std::shared_ptr<ControlWatch> control_;
};

}  // namespace

std::unique_ptr<qevexecutor::Conn> newStatusConn(std::unique_ptr<qevexecutor::Conn> next,
                                                 std::function<void(std::string_view)> processWatch,
                                                 std::shared_ptr<BusyWatch> busy,
                                                 std::shared_ptr<ControlWatch> control) {
  return std::make_unique<statusConn>(std::move(next), std::move(processWatch), std::move(busy), std::move(control));
}

qevexecutor::Dialer Runner::watchDial(qevexecutor::Dialer next) {
  return [this, next = std::move(next)](const base::Context& ctx, const qevexecutor::ExecutorTokenResponse& token,
                                        const std::string& subprotocol, const qevexecutor::ChannelTarget& target)
             -> base::Result<std::unique_ptr<qevexecutor::Conn>> {
    auto conn = next(ctx, token, subprotocol, target);
    if (!conn || target.Channel != "control") return conn;
    return newStatusConn(std::move(*conn), [this](std::string_view f) { watchFrame(f); }, busy_, control_);
  };
}

std::shared_ptr<BusyWatch> Runner::newBusyWatch(int maxTurns) {
  auto w = std::make_shared<BusyWatch>();
  w->log = log_;
  w->turns = opts_.Turns;
  w->max = maxTurns;
  return w;
}

}  // namespace ostrel::executor
