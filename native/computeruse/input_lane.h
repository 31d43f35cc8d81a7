// The input and point roles: the service's native input (one answer line
// per event line) and its hit test (one JSON line per probe).
//
//   int32_t code = cuhelper::RunInput(env);           // until standard input ends
//   int32_t code = cuhelper::RunPoint(env, 0, 10, 20);
#pragma once

#include <cstdint>
#include <expected>
#include <optional>

#include "native/computeruse/ComputerUseCore/point.h"
#include "native/computeruse/roles.h"

namespace cuhelper {

// Reads event lines from env.Stdin and answers each on env.Stdout; lets go
// of what it holds after IdleRelease of silence (checked every second on
// env.Clock) and at the end of input. 1 when the process may not post
// input, else 0 at the end of input.
int32_t RunInput(Env& env);

// A hit test that failed, with the accessibility layer's code.
struct AXFailure {
  int32_t Code = cucore::AXFailureCode;
};

// The element at (x, y) as seen by process pid (every application when pid
// is 0 or less), its first ancestors and its window.
std::expected<cucore::PointResult, AXFailure> ReadPoint(AccessibilityTree& tree, int32_t pid, double x, double y);
// The frame of an element from its position and size.
std::optional<cucore::PointFrame> AXFrame(AccessibilityTree& tree, ax::Element e);
// Writes the probe's one line; 0 for a result, 1 for a failure.
int32_t RunPoint(Env& env, int32_t pid, double x, double y);

}  // namespace cuhelper
