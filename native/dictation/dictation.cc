#include "native/dictation/dictation.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/utext.h>

#include <cerrno>
#include <deque>
#include <memory>
#include <optional>

#include "base/json.h"
#include "base/mutex.h"
#include "base/task_group.h"
#include "base/text.h"

namespace dictation {

std::string_view PermissionWord(PermissionStatus s) {
  switch (s) {
    case PermissionStatus::NotDetermined: return "not-determined";
    case PermissionStatus::Denied: return "denied";
    case PermissionStatus::Restricted: return "restricted";
    case PermissionStatus::Granted: return "granted";
    case PermissionStatus::Unknown: break;
  }
  return "unknown";
}

std::string ChooseLocale(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (!a.starts_with("--")) return a;
  }
  return std::string(DefaultLocale);
}

bool WantsStatus(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a == "--status") return true;
  }
  return false;
}

namespace {

// A cut by code points, for when the break iterator cannot be had.
std::string cutCodePoints(std::string_view text, size_t max) {
  size_t n = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (n == max) return std::string(text.substr(0, i));
      ++n;
    }
  }
  return std::string(text);
}

}  // namespace

std::string CutToCharacters(std::string_view text, size_t max) {
  // A cluster takes at least one byte: nothing to cut.
  if (text.size() <= max) return std::string(text);
  UErrorCode st = U_ZERO_ERROR;
  UText* ut = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &st);
  if (U_FAILURE(st)) return cutCodePoints(text, max);
  std::string out;
  {
    std::unique_ptr<icu::BreakIterator> it(icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), st));
    if (it && U_SUCCESS(st)) it->setText(ut, st);
    if (!it || U_FAILURE(st)) {
      out = cutCodePoints(text, max);
    } else {
      // Boundaries of a UTF-8 text are its byte offsets.
      int64_t pos = it->first();
      for (size_t n = 0; n < max; ++n) {
        int32_t next = it->next();
        if (next == icu::BreakIterator::DONE) {
          pos = static_cast<int64_t>(text.size());
          break;
        }
        pos = next;
      }
      out = std::string(text.substr(0, static_cast<size_t>(pos)));
    }
  }
  utext_close(ut);
  return out;
}

namespace {

// The one queue that owns the dictation: calls run in the order posted, on
// the thread in Run. Once Quit, posts are dropped.
class MainQueue {
 public:
  void Post(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    if (quit_) return;
    calls_.push_back(std::move(fn));
    cv_.Signal();
  }
  void Run() {
    for (;;) {
      std::function<void()> fn;
      {
        std::lock_guard lk(mu_);
        while (calls_.empty() && !quit_) cv_.Wait(mu_);
        if (quit_) break;
        fn = std::move(calls_.front());
        calls_.pop_front();
      }
      fn();
    }
    std::deque<std::function<void()>> left;
    {
      std::lock_guard lk(mu_);
      left.swap(calls_);
    }
  }
  void Quit() {
    std::lock_guard lk(mu_);
    quit_ = true;
    cv_.Signal();
  }

 private:
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<std::function<void()>> calls_ GUARDED_BY(mu_);
  bool quit_ GUARDED_BY(mu_) = false;
};

void writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // a reader that went away gets no more lines
    s.remove_prefix(static_cast<size_t>(n));
  }
}

// One compact JSON object and a line feed; a line that cannot be encoded is
// not written.
void emit(int fd, const base::json::Value& v) {
  auto text = base::json::Encode(v);
  if (!text) return;
  *text += '\n';
  writeAll(fd, *text);
}

base::json::Value permissionsOf(Authorization& auth) {
  base::json::Value p = base::json::Value::object();
  p["speech"] = std::string(PermissionWord(auth.Speech()));
  p["microphone"] = std::string(PermissionWord(auth.Microphone()));
  return p;
}

class Dictation {
 public:
  Dictation(Platform& platform, std::shared_ptr<SpeechRecognizer> recognizer, std::shared_ptr<MainQueue> queue,
            base::Clock& clock, int out)
      : platform_(platform), recognizer_(std::move(recognizer)), queue_(std::move(queue)), clock_(clock), out_(out) {}

  void Authorize() {
    if (!onDevice()) return Finish("on_device_unavailable", false);
    writePermissions();
    emitType("authorizing");
    auto queue = queue_;
    Dictation* self = this;  // used only on the main queue, which ends before the dictation
    platform_.Auth->RequestSpeech([queue, self](PermissionStatus s) {
      queue->Post([self, s] { self->speechAnswered(s); });
    });
  }

  void Start() {
    if (!onDevice()) return Finish("on_device_unavailable", false);
    if (!recognizer_->IsAvailable()) return Finish("recognizer_unavailable", false);
    request_ = recognizer_->NewRequest();
    auto& audio = platform_.Audio;
    if (!audio) return Finish("microphone_unavailable", false);
    AudioFormat format = audio->InputFormat();
    if (!(format.SampleRate > 0) || format.Channels == 0) return Finish("microphone_unavailable", false);
    audio->InstallTap(TapFrames, format, [request = request_](const AudioBuffer& b) { request->Append(b); });
    tapping_ = true;
    auto queue = queue_;
    Dictation* self = this;
    task_ = recognizer_->StartTask(request_, [queue, self](std::optional<RecognitionResult> r) {
      queue->Post([self, r = std::move(r)] { self->recognized(r); });
    });
    if (!audio->Start()) return Finish("microphone_unavailable", false);
    emitType("listening");
    after(AutoStopAfter, [this] {
      if (!ended_) Stop();
    });
  }

  void Stop() {
    // Later stops would only arm later ends: the first one decides.
    if (ended_ || stopping_) return;
    stopping_ = true;
    endCapture();
    after(StopGrace, [this] { Finish(std::nullopt, false); });
  }

  void Finish(std::optional<std::string_view> code, bool cancelled) {
    if (ended_) return;
    ended_ = true;
    endCapture();
    if (task_) task_->Cancel();
    base::json::Value line = base::json::Value::object();
    if (code) {
      line["type"] = "error";
      line["code"] = std::string(*code);
    } else {
      line["type"] = "final";
      line["text"] = cancelled ? std::string() : text_;
      line["cancelled"] = cancelled;
    }
    emit(out_, line);
    for (uint64_t id : timers_) clock_.Cancel(id);
    timers_.clear();
    queue_->Quit();
  }

  // A chunk of standard input; nullopt at its end.
  void Input(const std::optional<std::string>& chunk) {
    if (!chunk || (base::ValidUTF8(*chunk) && chunk->find("cancel") != std::string::npos)) {
      return Finish(std::nullopt, true);
    }
    Stop();
  }

 private:
  bool onDevice() { return recognizer_ && recognizer_->SupportsOnDeviceRecognition(); }

  void speechAnswered(PermissionStatus s) {
    if (ended_ || stopping_) return;
    writePermissions();
    if (s != PermissionStatus::Granted) return Finish("speech_denied", false);
    auto queue = queue_;
    Dictation* self = this;
    platform_.Auth->RequestMicrophone([queue, self](bool granted) {
      queue->Post([self, granted] { self->microphoneAnswered(granted); });
    });
  }

  void microphoneAnswered(bool granted) {
    if (ended_ || stopping_) return;
    writePermissions();
    if (granted) return Start();
    Finish("microphone_denied", false);
  }

  void recognized(const std::optional<RecognitionResult>& r) {
    if (ended_) return;
    if (!r) return Finish("recognition_failed", false);
    text_ = CutToCharacters(r->Text);
    base::json::Value line = base::json::Value::object();
    line["type"] = "transcript";
    line["text"] = text_;
    emit(out_, line);
    if (r->Final) Finish(std::nullopt, false);
  }

  void endCapture() {
    if (platform_.Audio) platform_.Audio->Stop();
    if (tapping_) {
      platform_.Audio->RemoveTap();
      tapping_ = false;
    }
    if (request_) request_->EndAudio();
  }

  // Runs fn on the main queue d from now.
  void after(base::Duration d, std::function<void()> fn) {
    auto queue = queue_;
    timers_.push_back(clock_.Schedule(d, [queue, fn = std::move(fn)] { queue->Post(fn); }));
  }

  void writePermissions() {
    base::json::Value line = base::json::Value::object();
    line["type"] = "permissions";
    line["permissions"] = permissionsOf(*platform_.Auth);
    emit(out_, line);
  }

  void emitType(std::string_view type) {
    base::json::Value line = base::json::Value::object();
    line["type"] = std::string(type);
    emit(out_, line);
  }

  Platform& platform_;
  std::shared_ptr<SpeechRecognizer> recognizer_;
  std::shared_ptr<MainQueue> queue_;
  base::Clock& clock_;
  int out_;
  std::shared_ptr<RecognitionRequest> request_;
  std::unique_ptr<RecognitionTask> task_;
  std::string text_;
  bool ended_ = false;
  bool tapping_ = false;
  bool stopping_ = false;
  std::vector<uint64_t> timers_;
};

// Reads fd chunk by chunk as the bytes arrive and hands each chunk (nullopt
// at the end) to deliver, until wake becomes readable.
void readInput(int fd, int wake, size_t size, const std::function<void(std::optional<std::string>)>& deliver) {
  std::string buf(size, '\0');
  for (;;) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake, POLLIN, 0}};
    int n = ::poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      deliver(std::nullopt);
      return;
    }
    if (fds[1].revents) return;
    if (!fds[0].revents) continue;
    ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) {
      // The end, or an input that cannot be read: both cancel.
      deliver(std::nullopt);
      return;
    }
    deliver(buf.substr(0, static_cast<size_t>(got)));
  }
}

}  // namespace

int Run(const std::vector<std::string>& args, Platform& platform, const RunOptions& opts) {
  base::Clock& clock = opts.Clock ? *opts.Clock : base::RealClock();
  std::string locale = ChooseLocale(args);
  std::shared_ptr<SpeechRecognizer> recognizer = platform.Recognizer ? platform.Recognizer(locale) : nullptr;
  if (WantsStatus(args)) {
    base::json::Value line = base::json::Value::object();
    line["type"] = "status";
    line["available"] = recognizer && recognizer->SupportsOnDeviceRecognition();
    line["permissions"] = permissionsOf(*platform.Auth);
    emit(opts.Out, line);
    return 0;
  }

  auto queue = std::make_shared<MainQueue>();
  Dictation dictation(platform, recognizer, queue, clock, opts.Out);
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) {
    base::json::Value line = base::json::Value::object();
    line["type"] = "final";
    line["text"] = "";
    line["cancelled"] = true;
    emit(opts.Out, line);
    return 0;
  }
  {
    base::TaskGroup tasks;
    Dictation* d = &dictation;
    // Authorization begins before any chunk of input can be handled.
    queue->Post([d] { d->Authorize(); });
    auto err = tasks.Go([queue, d, in = opts.In, w = wake[0], size = opts.ReadSize](const base::Context&) {
      readInput(in, w, size, [&](std::optional<std::string> chunk) {
        queue->Post([d, chunk = std::move(chunk)] { d->Input(chunk); });
      });
    });
    // Without a reader no stop or cancel can arrive: the run ends as cancelled.
    if (err) queue->Post([d] { d->Finish(std::nullopt, true); });
    queue->Run();
    (void)!::write(wake[1], "x", 1);
    tasks.Wait();
  }
  ::close(wake[0]);
  ::close(wake[1]);
  return 0;
}

}  // namespace dictation
