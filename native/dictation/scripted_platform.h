// A scripted dictation platform: a recognizer, audio input and permissions
// that behave as a script says. Tests drive it in-process (answering and
// delivering results by hand) and the program dictation_scripted reads its
// script from a JSON file, so the helper can run as a real process.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "native/dictation/platform.h"

namespace dictation {

struct Script {
  bool Recognizer = true;  // a recognizer exists for every locale
  bool OnDevice = true;
  bool Available = true;
  PermissionStatus Speech = PermissionStatus::NotDetermined;
  PermissionStatus Microphone = PermissionStatus::NotDetermined;
  // The answers to the requests; nullopt: never answered by the script.
  std::optional<PermissionStatus> SpeechAnswer = PermissionStatus::Granted;
  std::optional<bool> MicrophoneAnswer = true;
  AudioFormat Format{.SampleRate = 16000, .Channels = 1};
  bool EngineFails = false;
  // Delivered in order once the recognition task starts.
  std::vector<RecognitionResult> Results;
  // Then a recognition error.
  bool ErrorAfterResults = false;
  // At the end of audio, a final result with this text.
  std::optional<std::string> FinalOnEndAudio;
};

// A script from its JSON form, every key optional: "recognizer",
// "on_device", "available" (Booleans), "speech", "microphone" (permission
// words), "speech_answer" (a permission word or "never"),
// "microphone_answer" (a Boolean or "never"), "sample_rate", "channels",
// "engine_fails", "results" ([{"text", "final"}]), "error_after_results",
// "final_on_end_audio" (text), "partials" (that many partial results
// "partial 1", "partial 2", … before "results").
base::Result<Script> ParseScript(std::string_view text);

class ScriptedPlatform {
 public:
  explicit ScriptedPlatform(Script script);
  ~ScriptedPlatform();
  ScriptedPlatform(const ScriptedPlatform&) = delete;
  ScriptedPlatform& operator=(const ScriptedPlatform&) = delete;

  Platform& Get() { return platform_; }

  // By hand, from any thread: answer a pending request, or deliver a result
  // (nullopt: an error) to the running recognition task.
  void AnswerSpeech(PermissionStatus s);
  void AnswerMicrophone(bool granted);
  void Deliver(std::optional<RecognitionResult> r);

  // What happened so far.
  struct Seen {
    std::string Locale;  // the locale a recognizer was last asked for
    bool SpeechRequested = false;
    bool MicrophoneRequested = false;
    bool TapInstalled = false;
    bool Started = false;
    bool AudioEnded = false;
    bool TaskCancelled = false;
  };
  Seen Observed();

  struct State;

 private:
  std::shared_ptr<State> state_;
  Platform platform_;
};

}  // namespace dictation
