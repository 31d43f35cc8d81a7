#include "native/dictation/scripted_platform.h"

#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"

namespace dictation {

struct ScriptedPlatform::State {
  explicit State(Script s) : script(std::move(s)) {}
  Script script;
  base::Mutex mu;
  ScriptedPlatform::Seen seen GUARDED_BY(mu);
  PermissionStatus speech GUARDED_BY(mu) = PermissionStatus::NotDetermined;
  PermissionStatus microphone GUARDED_BY(mu) = PermissionStatus::NotDetermined;
  std::function<void(PermissionStatus)> speechAnswer GUARDED_BY(mu);
  std::function<void(bool)> microphoneAnswer GUARDED_BY(mu);
  ResultHandler handler GUARDED_BY(mu);
  // Answers and results arrive on a thread of their own, as a platform's do.
  base::TaskGroup tasks;

  void later(std::function<void()> fn) { (void)tasks.Go([fn = std::move(fn)](const base::Context&) { fn(); }); }

  void deliver(std::optional<RecognitionResult> r) {
    ResultHandler h;
    {
      std::lock_guard lk(mu);
      if (seen.TaskCancelled) return;
      h = handler;
    }
    if (h) h(std::move(r));
  }
};

namespace {

using State = ScriptedPlatform::State;

class ScriptedRequest final : public RecognitionRequest {
 public:
  explicit ScriptedRequest(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void Append(const AudioBuffer&) override {}
  void EndAudio() override {
    {
      std::lock_guard lk(s_->mu);
      if (s_->seen.AudioEnded) return;
      s_->seen.AudioEnded = true;
    }
    if (s_->script.FinalOnEndAudio) {
      auto s = s_;
      s->later([s] { s->deliver(RecognitionResult{.Text = *s->script.FinalOnEndAudio, .Final = true}); });
    }
  }

 private:
  std::shared_ptr<State> s_;
};

class ScriptedTask final : public RecognitionTask {
 public:
  explicit ScriptedTask(std::shared_ptr<State> s) : s_(std::move(s)) {}
  void Cancel() override {
    std::lock_guard lk(s_->mu);
    s_->seen.TaskCancelled = true;
  }

 private:
  std::shared_ptr<State> s_;
};

class ScriptedRecognizer final : public SpeechRecognizer {
 public:
  explicit ScriptedRecognizer(std::shared_ptr<State> s) : s_(std::move(s)) {}
  bool SupportsOnDeviceRecognition() override { return s_->script.OnDevice; }
  bool IsAvailable() override { return s_->script.Available; }
  std::shared_ptr<RecognitionRequest> NewRequest() override { return std::make_shared<ScriptedRequest>(s_); }
  std::unique_ptr<RecognitionTask> StartTask(std::shared_ptr<RecognitionRequest>, ResultHandler handler) override {
    {
      std::lock_guard lk(s_->mu);
      s_->handler = std::move(handler);
    }
    auto s = s_;
    if (!s->script.Results.empty() || s->script.ErrorAfterResults) {
      s->later([s] {
        for (const auto& r : s->script.Results) s->deliver(r);
        if (s->script.ErrorAfterResults) s->deliver(std::nullopt);
      });
    }
    return std::make_unique<ScriptedTask>(s_);
  }

 private:
  std::shared_ptr<State> s_;
};

class ScriptedAudio final : public AudioInput {
 public:
  explicit ScriptedAudio(std::shared_ptr<State> s) : s_(std::move(s)) {}
  AudioFormat InputFormat() override { return s_->script.Format; }
  void InstallTap(uint32_t, AudioFormat, std::function<void(const AudioBuffer&)>) override {
    std::lock_guard lk(s_->mu);
    s_->seen.TapInstalled = true;
  }
  void RemoveTap() override {
    std::lock_guard lk(s_->mu);
    s_->seen.TapInstalled = false;
  }
  bool Start() override {
    if (s_->script.EngineFails) return false;
    std::lock_guard lk(s_->mu);
    s_->seen.Started = true;
    return true;
  }
  void Stop() override {
    std::lock_guard lk(s_->mu);
    s_->seen.Started = false;
  }

 private:
  std::shared_ptr<State> s_;
};

class ScriptedAuthorization final : public Authorization {
 public:
  explicit ScriptedAuthorization(std::shared_ptr<State> s) : s_(std::move(s)) {}
  PermissionStatus Speech() override {
    std::lock_guard lk(s_->mu);
    return s_->speech;
  }
  PermissionStatus Microphone() override {
    std::lock_guard lk(s_->mu);
    return s_->microphone;
  }
  void RequestSpeech(std::function<void(PermissionStatus)> answer) override {
    {
      std::lock_guard lk(s_->mu);
      s_->seen.SpeechRequested = true;
      s_->speechAnswer = std::move(answer);
    }
    if (auto a = s_->script.SpeechAnswer) {
      auto s = s_;
      s->later([s, a] { answerSpeech(*s, *a); });
    }
  }
  void RequestMicrophone(std::function<void(bool)> answer) override {
    {
      std::lock_guard lk(s_->mu);
      s_->seen.MicrophoneRequested = true;
      s_->microphoneAnswer = std::move(answer);
    }
    if (auto a = s_->script.MicrophoneAnswer) {
      auto s = s_;
      s->later([s, a] { answerMicrophone(*s, *a); });
    }
  }

  static void answerSpeech(State& s, PermissionStatus a) {
    std::function<void(PermissionStatus)> fn;
    {
      std::lock_guard lk(s.mu);
      s.speech = a;
      fn = std::exchange(s.speechAnswer, nullptr);
    }
    if (fn) fn(a);
  }
  static void answerMicrophone(State& s, bool granted) {
    std::function<void(bool)> fn;
    {
      std::lock_guard lk(s.mu);
      s.microphone = granted ? PermissionStatus::Granted : PermissionStatus::Denied;
      fn = std::exchange(s.microphoneAnswer, nullptr);
    }
    if (fn) fn(granted);
  }

 private:
  std::shared_ptr<State> s_;
};

std::optional<PermissionStatus> permissionFromWord(std::string_view w) {
  for (auto s : {PermissionStatus::NotDetermined, PermissionStatus::Denied, PermissionStatus::Restricted,
                 PermissionStatus::Granted, PermissionStatus::Unknown}) {
    if (PermissionWord(s) == w) return s;
  }
  return std::nullopt;
}

const base::Error ErrBadScript = base::New("dictation script: bad value");

// The Boolean members: absent leaves the default.
base::Error readFlags(const base::json::Value& v, Script& s) {
  for (auto [key, out] : {std::pair{"recognizer", &s.Recognizer}, {"on_device", &s.OnDevice},
                          {"available", &s.Available}, {"engine_fails", &s.EngineFails},
                          {"error_after_results", &s.ErrorAfterResults}}) {
    const auto* m = base::json::Member(v, key);
    if (!m) continue;
    if (!m->is_boolean()) return base::Wrap(ErrBadScript, key);
    *out = m->get<bool>();
  }
  return {};
}

// A permission word at key into out; absent leaves out as it is.
base::Error readPermission(const base::json::Value& v, const char* key, PermissionStatus& out) {
  const auto* m = base::json::Member(v, key);
  if (!m) return {};
  auto p = m->is_string() ? permissionFromWord(m->get<std::string>()) : std::nullopt;
  if (!p) return base::Wrap(ErrBadScript, key);
  out = *p;
  return {};
}

// The permissions and the answers to their requests ("never": no answer).
base::Error readPermissions(const base::json::Value& v, Script& s) {
  if (auto err = readPermission(v, "speech", s.Speech)) return err;
  if (auto err = readPermission(v, "microphone", s.Microphone)) return err;
  if (const auto* m = base::json::Member(v, "speech_answer")) {
    if (m->is_string() && m->get<std::string>() == "never") {
      s.SpeechAnswer.reset();
    } else {
      PermissionStatus p{};
      if (auto err = readPermission(v, "speech_answer", p)) return err;
      s.SpeechAnswer = p;
    }
  }
  if (const auto* m = base::json::Member(v, "microphone_answer")) {
    if (m->is_string() && m->get<std::string>() == "never") {
      s.MicrophoneAnswer.reset();
    } else if (m->is_boolean()) {
      s.MicrophoneAnswer = m->get<bool>();
    } else {
      return base::Wrap(ErrBadScript, "microphone_answer");
    }
  }
  return {};
}

base::Error readFormat(const base::json::Value& v, Script& s) {
  if (const auto* m = base::json::Member(v, "sample_rate")) {
    if (!m->is_number()) return base::Wrap(ErrBadScript, "sample_rate");
    s.Format.SampleRate = m->get<double>();
  }
  if (const auto* m = base::json::Member(v, "channels")) {
    if (!m->is_number_unsigned()) return base::Wrap(ErrBadScript, "channels");
    s.Format.Channels = m->get<uint32_t>();
  }
  return {};
}

// The results in delivery order: the numbered partials first, then
// "results"; and the final text at the end of audio.
base::Error readResults(const base::json::Value& v, Script& s) {
  if (const auto* m = base::json::Member(v, "partials")) {
    if (!m->is_number_unsigned()) return base::Wrap(ErrBadScript, "partials");
    auto n = m->get<uint64_t>();
    for (uint64_t i = 1; i <= n; ++i) s.Results.push_back({.Text = "partial " + std::to_string(i)});
  }
  if (const auto* m = base::json::Member(v, "results")) {
    if (!m->is_array()) return base::Wrap(ErrBadScript, "results");
    for (const auto& r : *m) {
      const auto* t = r.is_object() ? base::json::Member(r, "text") : nullptr;
      const auto* f = r.is_object() ? base::json::Member(r, "final") : nullptr;
      if (!t || !t->is_string() || (f && !f->is_boolean())) return base::Wrap(ErrBadScript, "results");
      s.Results.push_back({.Text = t->get<std::string>(), .Final = f && f->get<bool>()});
    }
  }
  if (const auto* m = base::json::Member(v, "final_on_end_audio")) {
    if (!m->is_string()) return base::Wrap(ErrBadScript, "final_on_end_audio");
    s.FinalOnEndAudio = m->get<std::string>();
  }
  return {};
}

}  // namespace

base::Result<Script> ParseScript(std::string_view text) {
  auto v = TRY(base::json::Parse(text, 64 << 20));
  if (!v.is_object()) return std::unexpected(ErrBadScript);
  Script s;
  for (auto read : {readFlags, readPermissions, readFormat, readResults}) {
    if (auto err = read(v, s)) return std::unexpected(err);
  }
  return s;
}

ScriptedPlatform::ScriptedPlatform(Script script) : state_(std::make_shared<State>(std::move(script))) {
  {
    std::lock_guard lk(state_->mu);
    state_->speech = state_->script.Speech;
    state_->microphone = state_->script.Microphone;
  }
  auto s = state_;
  platform_ = Platform{
      .Recognizer = [s](const std::string& locale) -> std::shared_ptr<SpeechRecognizer> {
        {
          std::lock_guard lk(s->mu);
          s->seen.Locale = locale;
        }
        if (!s->script.Recognizer) return nullptr;
        return std::make_shared<ScriptedRecognizer>(s);
      },
      .Audio = std::make_shared<ScriptedAudio>(s),
      .Auth = std::make_shared<ScriptedAuthorization>(s),
  };
}

ScriptedPlatform::~ScriptedPlatform() { state_->tasks.Wait(); }

void ScriptedPlatform::AnswerSpeech(PermissionStatus s) { ScriptedAuthorization::answerSpeech(*state_, s); }
void ScriptedPlatform::AnswerMicrophone(bool granted) { ScriptedAuthorization::answerMicrophone(*state_, granted); }
void ScriptedPlatform::Deliver(std::optional<RecognitionResult> r) { state_->deliver(std::move(r)); }

ScriptedPlatform::Seen ScriptedPlatform::Observed() {
  std::lock_guard lk(state_->mu);
  return state_->seen;
}

}  // namespace dictation
