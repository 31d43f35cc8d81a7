#include "native/dictation/dictation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include <gtest/gtest.h>

#include "base/process.h"
#include "native/dictation/linux_platform.h"
#include "native/dictation/scripted_platform.h"
#include "testsupport/temp_dir.h"

namespace dictation {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

const std::string PermsND = R"({"type":"permissions","permissions":{"speech":"not-determined","microphone":"not-determined"}})";
const std::string Authorizing = R"({"type":"authorizing"})";
const std::string Listening = R"({"type":"listening"})";

std::string transcript(const std::string& text) { return json{{"type", "transcript"}, {"text", text}}.dump(); }
std::string finalLine(const std::string& text, bool cancelled) {
  return json{{"type", "final"}, {"text", text}, {"cancelled", cancelled}}.dump();
}
std::string errorLine(const std::string& code) { return json{{"type", "error"}, {"code", code}}.dump(); }
std::string perms(const std::string& speech, const std::string& mic) {
  return json{{"type", "permissions"}, {"permissions", {{"speech", speech}, {"microphone", mic}}}}.dump();
}

// A line as read, normalised so that key order does not matter; "<none>"
// when the output ended or nothing came in time.
std::string readLine(int fd) {
  auto line = testsupport::ReadLine(fd);
  if (!line) return "<none>";
  auto v = json::parse(*line, nullptr, false);
  if (v.is_discarded()) return "<not json: " + *line + ">";
  // Compact: written again in its own key order, the line is unchanged.
  if (nlohmann::ordered_json::parse(*line).dump() != *line) return "<not compact: " + *line + ">";
  return v.dump();
}

std::string norm(const std::string& s) { return json::parse(s).dump(); }

// The helper run in-process on pipes, on a fake clock, over the scripted
// platform.
class Harness {
 public:
  explicit Harness(Script script, std::vector<std::string> args = {"en-US"}) : platform_(std::move(script)) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    inRead_ = in[0];
    inWrite_ = in[1];
    outRead_ = out[0];
    int outWrite = out[1];
    runner_ = std::thread([this, args, outWrite] {
      rc_ = Run(args, platform_.Get(), {.In = inRead_, .Out = outWrite, .Clock = &clock_});
      ::close(outWrite);
    });
  }
  ~Harness() {
    CloseInput();
    if (runner_.joinable()) runner_.join();
    ::close(inRead_);
    ::close(outRead_);
  }

  std::string Line() { return readLine(outRead_); }
  void Write(std::string_view s) { ASSERT_EQ(::write(inWrite_, s.data(), s.size()), static_cast<ssize_t>(s.size())); }
  void CloseInput() {
    if (inWrite_ >= 0) ::close(inWrite_);
    inWrite_ = -1;
  }
  // Waits for the timer of exactly this delay, then lets it fall due.
  void Fire(base::Duration delay) {
    auto t = clock_.WaitTimer(delay);
    ASSERT_TRUE(t) << "no timer of " << delay.count() << "ns";
    clock_.AdvanceTo(t->Due);
  }
  void WaitTimer(base::Duration delay) { ASSERT_TRUE(clock_.WaitTimer(delay)); }
  // The run's exit status, once the output has ended.
  int Status() {
    if (runner_.joinable()) runner_.join();
    return rc_;
  }

  ScriptedPlatform& Platform() { return platform_; }

 private:
  base::FakeClock clock_;
  ScriptedPlatform platform_;
  int inRead_ = -1, inWrite_ = -1, outRead_ = -1;
  int rc_ = -1;
  std::thread runner_;
};

Script listeningScript() {
  Script s;
  s.Speech = PermissionStatus::NotDetermined;
  s.Microphone = PermissionStatus::NotDetermined;
  return s;
}

// The lines up to listening, for a script that grants both permissions.
template <class H>
void expectListening(H& h) {
  EXPECT_EQ(h.Line(), norm(PermsND));
  EXPECT_EQ(h.Line(), norm(Authorizing));
  EXPECT_EQ(h.Line(), norm(perms("granted", "not-determined")));
  EXPECT_EQ(h.Line(), norm(perms("granted", "granted")));
  EXPECT_EQ(h.Line(), norm(Listening));
}

TEST(DictationRun, EdgeCases) {
  std::string longText = std::string(15999, 'a') + "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7" + "b";
  std::string cut = longText.substr(0, longText.size() - 1);
  struct Case {
    std::string name;
    Script script;
    std::function<void(Harness&)> drive;  // reads and checks the lines itself
  };
  std::vector<Case> cases = {
      {"denied speech permission",
       [] {
         Script s;
         s.SpeechAnswer = PermissionStatus::Denied;
         return s;
       }(),
       [](Harness& h) {
         EXPECT_EQ(h.Line(), norm(PermsND));
         EXPECT_EQ(h.Line(), norm(Authorizing));
         EXPECT_EQ(h.Line(), norm(perms("denied", "not-determined")));
         EXPECT_EQ(h.Line(), norm(errorLine("speech_denied")));
       }},
      {"denied microphone",
       [] {
         Script s;
         s.MicrophoneAnswer = false;
         return s;
       }(),
       [](Harness& h) {
         EXPECT_EQ(h.Line(), norm(PermsND));
         EXPECT_EQ(h.Line(), norm(Authorizing));
         EXPECT_EQ(h.Line(), norm(perms("granted", "not-determined")));
         EXPECT_EQ(h.Line(), norm(perms("granted", "denied")));
         EXPECT_EQ(h.Line(), norm(errorLine("microphone_denied")));
       }},
      {"stop during authorization",
       [] {
         Script s;
         s.SpeechAnswer.reset();
         return s;
       }(),
       [](Harness& h) {
         EXPECT_EQ(h.Line(), norm(PermsND));
         EXPECT_EQ(h.Line(), norm(Authorizing));
         h.Write("stop");
         h.WaitTimer(StopGrace);
         // The answer that comes after the stop changes nothing.
         h.Platform().AnswerSpeech(PermissionStatus::Granted);
         h.Fire(StopGrace);
         EXPECT_EQ(h.Line(), norm(finalLine("", false)));
         EXPECT_FALSE(h.Platform().Observed().MicrophoneRequested);
       }},
      {"the automatic stop after 60 s",
       listeningScript(),
       [](Harness& h) {
         expectListening(h);
         h.Platform().Deliver(RecognitionResult{.Text = "hello"});
         EXPECT_EQ(h.Line(), norm(transcript("hello")));
         h.Fire(AutoStopAfter);
         h.Fire(StopGrace);
         EXPECT_EQ(h.Line(), norm(finalLine("hello", false)));
         EXPECT_TRUE(h.Platform().Observed().AudioEnded);
         EXPECT_TRUE(h.Platform().Observed().TaskCancelled);
       }},
      {"a final result inside the stop grace",
       listeningScript(),
       [](Harness& h) {
         expectListening(h);
         h.Platform().Deliver(RecognitionResult{.Text = "one"});
         EXPECT_EQ(h.Line(), norm(transcript("one")));
         h.Write("done");
         h.WaitTimer(StopGrace);
         EXPECT_FALSE(h.Platform().Observed().TapInstalled);
         h.Platform().Deliver(RecognitionResult{.Text = "one two", .Final = true});
         EXPECT_EQ(h.Line(), norm(transcript("one two")));
         EXPECT_EQ(h.Line(), norm(finalLine("one two", false)));
       }},
      {"a transcript past 16000 characters",
       listeningScript(),
       [&](Harness& h) {
         expectListening(h);
         h.Platform().Deliver(RecognitionResult{.Text = longText});
         EXPECT_EQ(h.Line(), norm(transcript(cut)));
         h.Write("stop");
         h.Fire(StopGrace);
         EXPECT_EQ(h.Line(), norm(finalLine(cut, false)));
       }},
      {"a recognition error",
       listeningScript(),
       [](Harness& h) {
         expectListening(h);
         h.Platform().Deliver(RecognitionResult{.Text = "par"});
         EXPECT_EQ(h.Line(), norm(transcript("par")));
         h.Platform().Deliver(std::nullopt);
         EXPECT_EQ(h.Line(), norm(errorLine("recognition_failed")));
       }},
      {"no recognizer for the locale",
       [] {
         Script s;
         s.Recognizer = false;
         return s;
       }(),
       [](Harness& h) {
         EXPECT_EQ(h.Line(), norm(errorLine("on_device_unavailable")));
         EXPECT_FALSE(h.Platform().Observed().SpeechRequested);
       }},
      {"a recognizer without on-device recognition",
       [] {
         Script s;
         s.OnDevice = false;
         return s;
       }(),
       [](Harness& h) { EXPECT_EQ(h.Line(), norm(errorLine("on_device_unavailable"))); }},
      {"an unavailable recognizer",
       [] {
         Script s;
         s.Available = false;
         return s;
       }(),
       [](Harness& h) {
         EXPECT_EQ(h.Line(), norm(PermsND));
         EXPECT_EQ(h.Line(), norm(Authorizing));
         EXPECT_EQ(h.Line(), norm(perms("granted", "not-determined")));
         EXPECT_EQ(h.Line(), norm(perms("granted", "granted")));
         EXPECT_EQ(h.Line(), norm(errorLine("recognizer_unavailable")));
       }},
      {"an input without channels",
       [] {
         Script s;
         s.Format.Channels = 0;
         return s;
       }(),
       [](Harness& h) {
         for (int i = 0; i < 4; ++i) h.Line();
         EXPECT_EQ(h.Line(), norm(errorLine("microphone_unavailable")));
       }},
      {"an engine that does not start",
       [] {
         Script s;
         s.EngineFails = true;
         return s;
       }(),
       [](Harness& h) {
         for (int i = 0; i < 4; ++i) h.Line();
         EXPECT_EQ(h.Line(), norm(errorLine("microphone_unavailable")));
         EXPECT_TRUE(h.Platform().Observed().TaskCancelled);
       }},
      {"input closed during authorization",
       [] {
         Script s;
         s.SpeechAnswer.reset();
         return s;
       }(),
       [](Harness& h) {
         EXPECT_EQ(h.Line(), norm(PermsND));
         EXPECT_EQ(h.Line(), norm(Authorizing));
         h.CloseInput();
         EXPECT_EQ(h.Line(), norm(finalLine("", true)));
       }},
      {"a cancel while listening drops the transcript",
       listeningScript(),
       [](Harness& h) {
         expectListening(h);
         h.Platform().Deliver(RecognitionResult{.Text = "hello"});
         EXPECT_EQ(h.Line(), norm(transcript("hello")));
         h.Write("please cancel");
         EXPECT_EQ(h.Line(), norm(finalLine("", true)));
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h(c.script);
    c.drive(h);
    // One last line, then the output ends and the run exits 0.
    EXPECT_EQ(h.Line(), "<none>");
    EXPECT_EQ(h.Status(), 0);
  }
}

TEST(DictationRun, StatusQueryAsksNothing) {
  Script s;
  s.OnDevice = false;
  s.Speech = PermissionStatus::Granted;
  s.Microphone = PermissionStatus::Denied;
  Harness h(s, {"--status", "fr-FR"});
  EXPECT_EQ(h.Line(), norm(R"({"type":"status","available":false,"permissions":{"speech":"granted","microphone":"denied"}})"));
  EXPECT_EQ(h.Line(), "<none>");
  EXPECT_FALSE(h.Platform().Observed().SpeechRequested);
  EXPECT_EQ(h.Platform().Observed().Locale, "fr-FR");
}

TEST(DictationRun, WithoutALocaleItIsChinese) {
  Script s;
  s.SpeechAnswer = PermissionStatus::Denied;
  Harness h(s, {"--verbose"});
  for (int i = 0; i < 4; ++i) h.Line();
  EXPECT_EQ(h.Line(), "<none>");
  EXPECT_EQ(h.Platform().Observed().Locale, "zh-CN");
}

TEST(DictationArgs, LocaleAndStatus) {
  struct Case {
    std::vector<std::string> args;
    std::string locale;
    bool status;
  };
  for (const auto& c : std::vector<Case>{{{}, "zh-CN", false},
                                         {{"--status", "en-US"}, "en-US", true},
                                         {{"--verbose"}, "zh-CN", false},
                                         {{"--verbose", "ja-JP", "de-DE", "--status"}, "ja-JP", true},
                                         {{"-x"}, "-x", false}}) {
    EXPECT_EQ(ChooseLocale(c.args), c.locale);
    EXPECT_EQ(WantsStatus(c.args), c.status);
  }
}

TEST(DictationCut, NeverInsideACluster) {
  const std::string e = "e\xCC\x81";            // e and a combining acute: one character
  const std::string flag = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";  // two regional indicators: one
  struct Case {
    std::string in;
    size_t max;
    std::string out;
  };
  for (const auto& c : std::vector<Case>{{"abc", 3, "abc"},
                                         {"abcd", 3, "abc"},
                                         {e + e + e, 2, e + e},
                                         {flag + flag, 1, flag},
                                         {"a" + flag, 1, "a"},
                                         {"\xE4\xBD\xA0\xE5\xA5\xBD\xE4\xB8\x96", 2, "\xE4\xBD\xA0\xE5\xA5\xBD"},
                                         {"ab\r\ncd", 3, "ab\r\n"},
                                         {"", 0, ""}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CutToCharacters(c.in, c.max), c.out);
  }
  std::string many;
  for (int i = 0; i < 16001; ++i) many += e;
  EXPECT_EQ(CutToCharacters(many), many.substr(0, many.size() - e.size()));
}

TEST(DictationScript, BadScriptsAreRefused) {
  for (const char* text : {"[]", "nonsense", R"({"recognizer":1})", R"({"speech":"maybe"})",
                           R"({"microphone_answer":"yes"})", R"({"results":[{"final":true}]})",
                           R"({"channels":-1})"}) {
    SCOPED_TRACE(text);
    EXPECT_FALSE(ParseScript(text).has_value());
  }
  auto s = ParseScript(R"({"speech_answer":"never","partials":2,"results":[{"text":"x","final":true}]})");
  ASSERT_TRUE(s.has_value());
  EXPECT_FALSE(s->SpeechAnswer.has_value());
  ASSERT_EQ(s->Results.size(), 3u);
  EXPECT_EQ(s->Results[1].Text, "partial 2");
  EXPECT_TRUE(s->Results[2].Final);
}

TEST(DictationLinux, MicrophoneFromCaptureNodes) {
  testsupport::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  EXPECT_EQ(MicrophoneFromCaptureNodes(dir.Join("missing")), PermissionStatus::Restricted);
  EXPECT_EQ(MicrophoneFromCaptureNodes(dir.path()), PermissionStatus::Restricted);
  // Playback nodes and controls are not capture nodes.
  for (const char* name : {"pcmC0D0p", "controlC0", "pcmC0D0cx"}) std::ofstream(dir.Join(name)) << "";
  EXPECT_EQ(MicrophoneFromCaptureNodes(dir.path()), PermissionStatus::Restricted);
  std::ofstream(dir.Join("pcmC1D2c")) << "";
  ASSERT_EQ(::chmod(dir.Join("pcmC1D2c").c_str(), 0644), 0);
  if (::geteuid() == 0) {
    // Root may open anything: the refusal is seen from a child that drops to
    // another user.
    EXPECT_EQ(MicrophoneFromCaptureNodes(dir.path()), PermissionStatus::Granted);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
      ::_exit(static_cast<int>(MicrophoneFromCaptureNodes(dir.path())));
    }
    int st = 0;
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    ASSERT_TRUE(WIFEXITED(st));
    EXPECT_EQ(WEXITSTATUS(st), static_cast<int>(PermissionStatus::Denied));
    ASSERT_EQ(::chmod(dir.Join("pcmC1D2c").c_str(), 0666), 0);
    pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(100);
      ::_exit(static_cast<int>(MicrophoneFromCaptureNodes(dir.path())));
    }
    ASSERT_EQ(::waitpid(pid, &st, 0), pid);
    EXPECT_EQ(WEXITSTATUS(st), static_cast<int>(PermissionStatus::Granted));
  } else {
    ASSERT_EQ(::chmod(dir.Join("pcmC1D2c").c_str(), 0444), 0);
    EXPECT_EQ(MicrophoneFromCaptureNodes(dir.path()), PermissionStatus::Denied);
    ASSERT_EQ(::chmod(dir.Join("pcmC1D2c").c_str(), 0666), 0);
    EXPECT_EQ(MicrophoneFromCaptureNodes(dir.path()), PermissionStatus::Granted);
  }
}

// A helper program as a real process, its standard input a pipe.
struct Child {
  std::unique_ptr<base::Process> proc;
  std::string Line() { return readLine(proc->Stdout().fd()); }
  void Write(std::string_view s) {
    ASSERT_EQ(::write(proc->Stdin().fd(), s.data(), s.size()), static_cast<ssize_t>(s.size()));
  }
  int Exit() {
    auto st = proc->Wait(base::Context::Background(), 30s);
    if (!st) return -1;
    return st->Exited() ? st->Code : 128 + st->Signal;
  }
};

Child start(const std::string& program, std::vector<std::string> args, std::vector<std::string> env) {
  args.insert(args.begin(), program);
  auto p = base::Process::Spawn({.Path = program, .Args = args, .Env = env, .Stdin = base::Stdio::Pipe(),
                                 .Stdout = base::Stdio::Pipe(), .Stderr = base::Stdio::Inherit()});
  EXPECT_TRUE(p.has_value()) << (p ? "" : p.error().message());
  return Child{p ? std::move(*p) : nullptr};
}

TEST(DictationProcess, StandardInputChunks) {
  std::signal(SIGPIPE, SIG_IGN);
  testsupport::TempDir dir;
  std::string script = dir.Join("script.json");
  std::ofstream(script) << R"({"results":[{"text":"hello"}],"final_on_end_audio":"hello world"})";
  std::string authorizing = dir.Join("authorizing.json");
  std::ofstream(authorizing) << R"({"speech_answer":"never"})";
  const std::string program = testsupport::FakeProgram("dictation_scripted");
  struct Case {
    std::string name;
    std::string script;
    std::string input;  // written once listening; closed at once when empty
    std::vector<std::string> tail;
  };
  std::vector<Case> cases = {
      {"Cancel with a capital stops", script, "Cancel\n",
       {transcript("hello world"), finalLine("hello world", false)}},
      {"please cancel cancels", script, "please cancel\n", {finalLine("", true)}},
      {"invalid UTF-8 stops even with cancel in it", script, "\xFF\xFE cancel",
       {transcript("hello world"), finalLine("hello world", false)}},
      {"a megabyte without cancel stops", script, std::string(1 << 20, 'x'),
       {transcript("hello world"), finalLine("hello world", false)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Child ch = start(program, {"en-US"}, {"DICTATION_SCRIPT=" + c.script});
    ASSERT_TRUE(ch.proc);
    expectListening(ch);
    EXPECT_EQ(ch.Line(), norm(transcript("hello")));
    // The writer may meet a closed pipe once the helper has ended.
    std::thread writer([fd = ch.proc->Stdin().fd(), input = c.input] {
      std::string_view rest = input;
      while (!rest.empty()) {
        ssize_t n = ::write(fd, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<size_t>(n));
      }
    });
    for (const auto& want : c.tail) EXPECT_EQ(ch.Line(), norm(want));
    EXPECT_EQ(ch.Line(), "<none>");
    writer.join();
    (void)ch.proc->Stdin().Close();
    EXPECT_EQ(ch.Exit(), 0);
  }
  // Closing the input at once, while the permission is still being asked:
  // an empty, cancelled final.
  Child ch = start(program, {}, {"DICTATION_SCRIPT=" + authorizing});
  ASSERT_TRUE(ch.proc);
  (void)ch.proc->Stdin().Close();
  EXPECT_EQ(ch.Line(), norm(PermsND));
  EXPECT_EQ(ch.Line(), norm(Authorizing));
  EXPECT_EQ(ch.Line(), norm(finalLine("", true)));
  EXPECT_EQ(ch.Line(), "<none>");
  EXPECT_EQ(ch.Exit(), 0);
}

TEST(DictationProcess, LinuxProgram) {
  // Linux has no speech service: nothing is available and a dictation ends
  // before any permission is asked.
  Child st = start(DICTATION_PROGRAM, {"--status", "en-US"}, {});
  ASSERT_TRUE(st.proc);
  auto line = json::parse(st.Line(), nullptr, false);
  ASSERT_TRUE(line.is_object());
  EXPECT_EQ(line["type"], "status");
  EXPECT_EQ(line["available"], false);
  EXPECT_EQ(line["permissions"]["speech"], "restricted");
  EXPECT_EQ(line["permissions"]["microphone"], json(std::string(PermissionWord(MicrophoneFromCaptureNodes("/dev/snd")))));
  EXPECT_EQ(st.Line(), "<none>");
  EXPECT_EQ(st.Exit(), 0);

  Child run = start(DICTATION_PROGRAM, {"en-US"}, {});
  ASSERT_TRUE(run.proc);
  EXPECT_EQ(run.Line(), norm(errorLine("on_device_unavailable")));
  EXPECT_EQ(run.Line(), "<none>");
  EXPECT_EQ(run.Exit(), 0);
}

}  // namespace
}  // namespace dictation
