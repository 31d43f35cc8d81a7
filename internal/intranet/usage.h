// The usage tap: watches the bytes of one relayed answer of an intranet model
// service and picks out the token usage, from the last event of a streamed
// answer or from a whole JSON answer. The router reports it afterwards.
//
//   UsageTap tap(resp.Header.Get("Content-Type"));
//   tap.Write(chunk);                      // every relayed chunk
//   if (auto u = tap.Finish()) report(*u);
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::intranet {

// An unfinished event line is kept up to this size.
inline constexpr size_t MaxSSELine = 1 << 20;
// A non-stream answer is kept up to this size.
inline constexpr size_t MaxJSONBody = 8 << 20;

struct Usage {
  int64_t Input = 0;      // prompt tokens
  int64_t Output = 0;     // completion tokens
  int64_t CacheRead = 0;  // prompt tokens served from the service's cache
  bool zero() const { return Input == 0 && Output == 0 && CacheRead == 0; }
  friend bool operator==(const Usage&, const Usage&) = default;
};

class UsageTap {
 public:
  // An event stream when the content type (any case) holds "text/event-stream".
  explicit UsageTap(std::string_view contentType);

  // Takes a relayed chunk; never fails, so it cannot disturb the relay.
  void Write(std::string_view p);
  // Finishes the tap: the usage when one was found and a count is non-zero.
  std::optional<Usage> Finish();

  bool sse() const { return sse_; }

 private:
  // Holds the unfinished last line of a chunk, up to MaxSSELine.
  void keep(std::string_view p);
  void line(std::string_view l);
  void read(std::string_view candidate);

  bool sse_ = false;
  std::string carry_;
  bool carryDropped_ = false;  // the current line outgrew the limit
  std::string body_;
  bool big_ = false;
  bool found_ = false;
  Usage usage_;
};

// A random version-4 UUID in lower-case 8-4-4-4-12 form.
base::Result<std::string> newReportID();

}  // namespace ostrel::intranet
