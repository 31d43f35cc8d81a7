// The system error under a file operation's error, without the path: texts
// that may reach a person or a log name no file, while the kind word
// (obs::ErrKind) still finds the errno.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ostrel::identity {

// The cause of the first path or link link of err; err itself when it names
// no path.
inline base::Error BareError(const base::Error& err) {
  for (base::Error e = err; e; e = e.cause()) {
    const base::ErrorDetail* d = e.detail();
    if (dynamic_cast<const base::PathErrorInfo*>(d) || dynamic_cast<const base::LinkErrorInfo*>(d)) {
      base::Error inner = e.cause();
      // A fixed error of the file layer carries the errno too; the bare errno
      // keeps messages in the system's words.
      if (int n = base::ErrnoOf(inner)) return base::Errno(n);
      return inner;
    }
  }
  return err;
}

// "text: " + the bare error of err. The outer link carries the errno too, so
// the kind word of the whole error is the system error's.
inline base::Error WrapBare(const base::Error& err, std::string_view text) {
  base::Error bare = BareError(err);
  std::string msg(text);
  msg.append(": ").append(bare.message());
  return base::ErrorBuilder{.message = std::move(msg), .cause = bare, .errnum = base::ErrnoOf(bare)}.Build();
}

}  // namespace ostrel::identity
