// Log lines for a person at a terminal: each JSON record the logger wrote
// (already redacted) becomes one line of local time, level, message and
// its attributes as key=value, nested groups joined with dots; the state
// database's routine records are left to the log file.
//
//   auto out = std::make_shared<obs::TerminalWriter>(obs::Stderr());
//   obs::Logger log = obs::New(out, obs::Level::Info);
//   // 14:03:07 INFO  executor op=register result=ok exit_code=0
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/obs/log.h"

namespace ostrel::obs {

class TerminalWriter final : public Writer {
 public:
  explicit TerminalWriter(std::shared_ptr<Writer> inner) : inner_(std::move(inner)) {}
  base::Result<size_t> Write(std::string_view line) override;
  base::Error Flush() override { return inner_->Flush(); }

  // The readable line for one JSON record line (line break included); a
  // line that is not a JSON object is passed on as it is. Routine state
  // database records (event "store", result "ok") give an empty text: they
  // stay in the log file only.
  static std::string Format(std::string_view line);

 private:
  std::shared_ptr<Writer> inner_;
};

}  // namespace ostrel::obs
