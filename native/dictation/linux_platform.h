// The dictation platform on Linux. Linux has no speech service, so there is
// no recognizer for any locale (the status query answers "available" false
// and a dictation ends with "on_device_unavailable"), nothing can grant the
// speech permission ("restricted"), and there is no audio input. The
// microphone permission is real: the ALSA capture nodes /dev/snd/pcmC*D*c.
#pragma once

#include <string>

#include "native/dictation/platform.h"

namespace dictation {

struct LinuxOptions {
  std::string SoundDir = "/dev/snd";  // where the capture nodes are
};

// "granted" when one capture node can be read and written by this user,
// "denied" when none can, "restricted" when there is none.
PermissionStatus MicrophoneFromCaptureNodes(const std::string& soundDir);

Platform LinuxPlatform(const LinuxOptions& opts);

}  // namespace dictation
