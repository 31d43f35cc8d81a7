// Stand-ins for the command-line program's shared pieces (the app record,
// output, errors, the terminal and the display helpers) until the program's
// own entry and command tree provide them. Only the commands of this folder
// use them.
#pragma once

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "internal/config/config.h"
#include "internal/ipc/client.h"

namespace ostrel::cli {

// The outside world of one command.
struct App {
  bool JSON = false;
  std::ostream* Out = nullptr;
  std::ostream* Err = nullptr;
  // Loads the configuration into cfg and dials the service socket.
  std::function<base::Result<std::unique_ptr<ipc::Client>>(const base::Context&, config::Config& cfg)> Connect;
  // Opens the controlling terminal for reading and writing.
  std::function<base::Result<base::fs::File>()> OpenTTY;
  std::function<base::Result<std::string>()> Home;
  std::function<const char*(const char*)> Getenv;
};

// An error that only carries an exit status; everything was printed.
struct ExitOnly : base::ErrorDetail {
  int Code = 0;
};
base::Error exitOnly(int code);

base::Error usageErr(std::string_view message);
base::Error generalErr(std::string_view kind, std::string_view message);

// The exit status of a failed command, and its report on the two streams.
int exitCode(const base::Error& err);
void reportError(App& app, const base::Error& err);

// One line on standard output, or standard error under --json.
void sayLine(App& app, std::string_view line);
template <class... A>
void say(App& app, fmt::format_string<A...> f, A&&... args) {
  sayLine(app, fmt::format(f, std::forward<A>(args)...));
}
// Compact JSON without HTML escaping, and a line end.
base::Error printJSON(std::ostream& w, const base::json::Value& v);

// Asks prompt on the terminal; true only for the answer "yes".
base::Result<bool> confirmOnTTY(base::fs::File& tty, std::string_view prompt);

// Display helpers for texts from the service, a task or the file system.
std::string clean(std::string_view s);
std::string dash(std::string_view s);
std::string stamp(base::TimePoint t);

}  // namespace ostrel::cli
