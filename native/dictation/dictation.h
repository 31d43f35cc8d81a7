// The dictation helper: one process serves one dictation. It asks for the
// speech and microphone permissions, listens, writes partial transcripts and
// ends with one "final" or one "error" line (each line one compact JSON
// object); the status query only reports availability and permissions.
//
//   auto platform = dictation::LinuxPlatform({});
//   return dictation::Run(args, platform, {.In = 0, .Out = 1});
//
// Every event (permission answers, recognition results, timers, chunks of
// standard input) is moved onto one main queue before it touches the
// dictation; Run returns 0 once the run has ended.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "native/dictation/platform.h"

namespace dictation {

// The locale when the command line names none.
inline constexpr std::string_view DefaultLocale = "zh-CN";
// Transcripts are cut to this many user-perceived characters.
inline constexpr size_t MaxTranscriptCharacters = 16000;
// Listening stops by itself after this long.
inline constexpr base::Duration AutoStopAfter = std::chrono::seconds(60);
// After a stop, the run ends at the latest this much later.
inline constexpr base::Duration StopGrace = std::chrono::seconds(2);
// The audio tap's buffer size in frames.
inline constexpr uint32_t TapFrames = 1024;

// The first argument that does not begin with "--", else DefaultLocale.
std::string ChooseLocale(const std::vector<std::string>& args);
// True when "--status" is among the arguments.
bool WantsStatus(const std::vector<std::string>& args);

// text cut to its first max grapheme clusters, never inside one.
std::string CutToCharacters(std::string_view text, size_t max = MaxTranscriptCharacters);

struct RunOptions {
  int In = 0;    // standard input, read chunk by chunk
  int Out = 1;   // where the JSON lines go
  base::Clock* Clock = nullptr;  // the real clock when none
  // Bytes asked for per read of In.
  size_t ReadSize = 64 << 10;
};

// Runs the program for args (the arguments after the program path) and
// gives its exit status.
int Run(const std::vector<std::string>& args, Platform& platform, const RunOptions& opts);

}  // namespace dictation
