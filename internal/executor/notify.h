// The child side of the pid-socket exchange: a task launcher reports who it
// is to the service and learns the mode it may apply.
//
//   if (base::Error err = executor::NotifyParent(args)) return 1;   // first thing in main
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/net/unix_socket.h"

namespace ostrel::executor {

inline constexpr size_t PidLineMax = 4096;
// Reports the service serves at once; a connection past them is closed at
// once (each report takes well under its 1 s limit, so honest children that
// start together stay far below it).
inline constexpr size_t PidConnMax = 64;
// The launcher's time for dialling, and again for the exchange.
inline constexpr base::Duration NotifyTimeout = std::chrono::milliseconds(200);

inline const base::Error ErrPidSockUnset = base::New("executor: pid socket is not set");
inline const base::Error ErrInvalidMode = base::New("executor: pid registration returned an invalid mode");
inline const base::Error ErrReportTooLong = base::New("executor: pid report is too long");

// In a task launcher (args hold "--internal-spawn" and OSTREL_PROCESS is
// set): takes OSTREL_PID_SOCK out of the environment, reports on it and
// records the answer with spawn::AuthorizeDesktopPrivacy. A failure is
// logged, then returned. Any other process: nothing. limit replaces
// NotifyTimeout only for a test program whose launchers run under
// sanitizers on a loaded machine.
base::Error NotifyParent(const std::vector<std::string>& args, base::Duration limit = NotifyTimeout);

namespace detail {
// One exchange on the socket at path.
base::Error Notify(const std::string& path, base::Duration limit = NotifyTimeout);
// One line of at most max bytes, newline included and returned.
base::Result<std::string> ReadLine(const base::Context& ctx, base::unixsock::Conn& conn, size_t max);
void LogNotifyFail(const base::Error& err);
}  // namespace detail

}  // namespace ostrel::executor
