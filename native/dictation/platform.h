// The speech, audio and permission services the dictation helper stands on,
// as narrow interfaces: the Linux layer (linux_platform.h) fills them, and
// for tests the scripted layer (scripted_platform.h, a library of its own).
//
// Callbacks may arrive on any thread; the helper moves each one onto its
// main queue before it touches the dictation.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dictation {

// A permission by meaning; the platform's own values map onto these.
enum class PermissionStatus { NotDetermined, Denied, Restricted, Granted, Unknown };

// "not-determined", "denied", "restricted", "granted" or "unknown".
std::string_view PermissionWord(PermissionStatus s);

// One recognition result: the best transcription as formatted text.
struct RecognitionResult {
  std::string Text;
  bool Final = false;
};

// What a recognition task reports: a result, or an error when Result is
// absent.
using ResultHandler = std::function<void(std::optional<RecognitionResult> result)>;

struct AudioFormat {
  double SampleRate = 0;
  uint32_t Channels = 0;
};

// One buffer of captured audio, as the tap delivers it.
struct AudioBuffer {
  std::vector<float> Samples;
};

// Audio handed to the recognizer; ended once capture stops.
class RecognitionRequest {
 public:
  virtual ~RecognitionRequest() = default;
  virtual void Append(const AudioBuffer& buffer) = 0;
  virtual void EndAudio() = 0;
};

class RecognitionTask {
 public:
  virtual ~RecognitionTask() = default;
  virtual void Cancel() = 0;
};

class SpeechRecognizer {
 public:
  virtual ~SpeechRecognizer() = default;
  virtual bool SupportsOnDeviceRecognition() = 0;
  virtual bool IsAvailable() = 0;
  // A request that recognises on the device only and reports partial
  // results.
  virtual std::shared_ptr<RecognitionRequest> NewRequest() = 0;
  virtual std::unique_ptr<RecognitionTask> StartTask(std::shared_ptr<RecognitionRequest> request,
                                                     ResultHandler handler) = 0;
};

class AudioInput {
 public:
  virtual ~AudioInput() = default;
  // The input's output format on bus 0.
  virtual AudioFormat InputFormat() = 0;
  // Installs a tap on bus 0; tap runs on the audio thread.
  virtual void InstallTap(uint32_t frames, AudioFormat format, std::function<void(const AudioBuffer&)> tap) = 0;
  virtual void RemoveTap() = 0;
  // Prepares and starts capture; false when it cannot start.
  virtual bool Start() = 0;
  virtual void Stop() = 0;
};

class Authorization {
 public:
  virtual ~Authorization() = default;
  virtual PermissionStatus Speech() = 0;
  virtual PermissionStatus Microphone() = 0;
  // Asks the person; answer gets the new status. Each answer runs once, on
  // any thread.
  virtual void RequestSpeech(std::function<void(PermissionStatus)> answer) = 0;
  virtual void RequestMicrophone(std::function<void(bool granted)> answer) = 0;
};

// One platform: a recognizer per locale (null when there is none), the
// audio input (null when there is none) and the permissions.
struct Platform {
  std::function<std::shared_ptr<SpeechRecognizer>(const std::string& locale)> Recognizer;
  std::shared_ptr<AudioInput> Audio;
  std::shared_ptr<Authorization> Auth;
};

}  // namespace dictation
