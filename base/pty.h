// Pseudo-terminals: open a pair, size its window, and read the controller
// side on a task of its own until the terminal side is gone or the reading is
// stopped.
//
//   auto reader = TRY(base::PtyReader::New());
//   TRY(tasks.Go([reader, side](const base::Context&) { reader->Run(side->fd(), 32 << 10, sink); }));
//   ...                                 // the child has ended
//   reader->Drain(ctx, 2s, clock);      // what it wrote last, then stop
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/sync.h"

namespace base {

struct WindowSize {
  uint16_t Rows = 0;
  uint16_t Cols = 0;
};

struct Pty {
  // The controlling side, kept by this program (close-on-exec).
  fs::File Master;
  // The device of the terminal side, e.g. "/dev/pts/3". A child started
  // with SpawnOptions::Terminal set to it opens it as its controlling
  // terminal; the master keeps the device number from being reused.
  std::string TerminalPath;
};

// Opens a new pseudo-terminal; with a size other than 0x0 the window is set
// before anything can start on it.
Result<Pty> OpenPty(WindowSize size = {});

// TIOCSWINSZ / TIOCGWINSZ on either side of a terminal.
Error SetWindowSize(int fd, WindowSize size);
Result<WindowSize> GetWindowSize(int fd);

// Reads a terminal's controller side. Its stop is a wake-up of its own (an
// eventfd), never a close of the descriptor, which input writes and window
// changes still share.
class PtyReader {
 public:
  // Makes the stop descriptor.
  static Result<std::shared_ptr<PtyReader>> New();

  // Hands what fd yields to sink, up to chunk bytes at a time, until the
  // terminal side has closed or Stop is called; then runs done (when given)
  // and marks the reading ended. Runs once, on the reading task.
  void Run(int fd, size_t chunk, const std::function<void(std::string_view)>& sink,
           const std::function<void()>& done = nullptr);
  // Makes Run return at its next wake-up, whatever is still unread.
  void Stop();
  // Ready once the reading has ended (and from then on).
  Case Ended(std::optional<std::monostate>& slot) { return ended_.RecvInto(slot); }
  // Waits up to d on clock for Run to end by itself (the output read to its
  // end), then stops it. The context ending cuts the wait short.
  void Drain(const Context& ctx, Duration d, Clock& clock);

  explicit PtyReader(fs::File stop) : stop_(std::move(stop)) {}

 private:
  fs::File stop_;
  Chan<std::monostate> ended_;  // closed when Run returns
};

}  // namespace base
