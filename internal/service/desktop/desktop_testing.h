// What the desktop-mode tests share: the account's server, IPC outcomes as
// one comparable text, and parameters as raw JSON.
#pragma once

#include <unistd.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/process.h"
#include "internal/ipc/protocol.h"
#include "testsupport/temp_dir.h"

namespace ostrel::service::testing {

inline const std::string kServer = "https://api.example";

// "code kind message" of an IPC failure, "ok" for a success.
inline std::string Outcome(const base::Error& err) {
  if (!err) return "ok";
  const auto* e = base::As<ipc::Error>(err);
  if (!e) return "plain " + err.message();
  return std::to_string(e->Code) + " " + e->Data.Code + " " + e->Message;
}
inline std::string Outcome(const base::Result<base::json::Value>& r) { return r ? "ok" : Outcome(r.error()); }

inline base::json::RawValue P(const base::json::Value& v) { return base::json::RawValue::Of(v).value(); }

inline constexpr std::string_view kForbidden = "-32001 ipc_forbidden only the active desktop may control execution";
inline constexpr std::string_view kRequired = "-32001 ipc_forbidden desktop required";
inline constexpr std::string_view kConflict = "-32004 desktop_state_conflict the desktop execution state changed";
inline constexpr std::string_view kNotEnabled = "-32004 desktop_not_enabled enable this computer first";
inline constexpr std::string_view kInternal = "-32603 internal internal error";
inline constexpr std::string_view kInvalid = "-32602 invalid_params the parameters are not valid";
inline constexpr std::string_view kUpdateBusy = "-32004 update_busy tasks must finish before updating";

// The desktop stand-in program on the service socket, driven line by line
// (see testsupport/fakes/desktop_peer.cc).
class DesktopPeer {
 public:
  // Starts it on the socket; Hello() holds its first line.
  explicit DesktopPeer(const std::string& socket) {
    const std::string exe = testsupport::FakeProgram("desktop_peer");
    auto p = base::Process::Spawn(
        {.Path = exe, .Args = {exe, socket}, .Stdin = base::Stdio::Pipe(), .Stdout = base::Stdio::Pipe()});
    if (!p) {
      hello_ = base::json::Value{{"spawn_error", p.error().message()}};
      return;
    }
    proc_ = std::move(*p);
    hello_ = Next()["hello"];
  }
  ~DesktopPeer() {
    if (proc_) {
      (void)proc_->Signal(SIGKILL);
      (void)proc_->Wait(base::Context::Background(), std::chrono::seconds(20));
    }
  }
  static std::string Path() { return testsupport::FakeProgram("desktop_peer"); }

  const base::json::Value& Hello() const { return hello_; }
  // One command and the line it answers.
  base::json::Value Do(const base::json::Value& cmd) {
    std::string line = cmd.dump() + "\n";
    if (!proc_ || ::write(proc_->Stdin().fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
      return base::json::Value{{"write_error", true}};
    return Next();
  }
  base::json::Value Call(const std::string& method, base::json::Value params = nullptr) {
    return Do(base::json::Value{{"call", method}, {"params", std::move(params)}});
  }
  // The next line it prints.
  base::json::Value Next() {
    if (!proc_) return base::json::Value{{"no_process", true}};
    auto line = testsupport::ReadLine(proc_->Stdout().fd());
    if (!line) return base::json::Value{{"no_line", true}};
    auto v = base::json::Parse(*line, 1 << 20);
    return v ? *v : base::json::Value{{"unparsed", *line}};
  }
  // A new connection to the server that serves want (the account's, once
  // the waiting state has closed); the hello's answer.
  base::json::Value Redial(const std::string& want) {
    return Do(base::json::Value{{"redial", true}, {"want", want}})["hello"];
  }
  base::Process* Proc() { return proc_.get(); }

 private:
  std::unique_ptr<base::Process> proc_;
  base::json::Value hello_;
};

}  // namespace ostrel::service::testing
