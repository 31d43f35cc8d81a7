// Pseudo-terminals: open a pair and size its window.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "base/fs.h"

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

}  // namespace base
