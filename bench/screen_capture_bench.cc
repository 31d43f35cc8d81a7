// The desktop steps' costs on every command and every control frame, each
// against a bare reference in the same run (medians of interleaved rounds):
// 1. screenCaptureArgs over 100,000 agent-like commands (one in a hundred a
//    capture) against a bare substring search of the same texts;
// 2. screenCaptureArgs of a 64 KiB script with one capture against
//    `bash -n` of the same script;
// 3. the control watch's filter over frames without markers against handing
//    the raw frames on.
// Prints the machine's load average beside the figures.
#include <string.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "base/process.h"
#include "internal/executor/screen_commands.h"
#include "internal/executor/watch.h"
#include "testsupport/temp_dir.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr int Rounds = 5;

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

double timeIt(const std::function<void()>& f) {
  auto t0 = Clock::now();
  f();
  return std::chrono::duration<double, std::nano>(Clock::now() - t0).count();
}

std::vector<std::vector<std::string>> agentCommands() {
  const char* scripts[] = {
      "cd /work/repo && git status --short",
      "ls -la src/ | head -50",
      "python3 -m pytest tests/unit -q 2>&1 | tail -20",
      "grep -rn \"TODO\" --include=*.py . | wc -l",
      "npm run build && npm test -- --watch=false",
      "cat > notes.txt <<'EOF'\nremember the screencapture flag\nEOF\n",
      "for f in *.log; do gzip \"$f\"; done",
      "echo $(date +%s) >> stamps; sleep 1",
  };
  std::vector<std::vector<std::string>> out;
  for (int i = 0; i < 100000; i++) {
    if (i % 100 == 0) {
      out.push_back({"/bin/bash", "-lc", "mkdir -p shots && screencapture -x shots/" + std::to_string(i) + ".png"});
    } else if (i % 7 == 0) {
      out.push_back({"git", "diff", "--stat", "HEAD~" + std::to_string(i % 5)});
    } else {
      out.push_back({"/bin/bash", "-lc", scripts[i % 8]});
    }
  }
  return out;
}

std::string bigScript() {
  std::string s;
  int i = 0;
  while (s.size() < 65536 - 200) {
    s += "if [ -f \"file" + std::to_string(i) + "\" ]; then echo \"$(wc -l < file" + std::to_string(i) +
         ")\" | tee -a out.log; fi\n";
    ++i;
  }
  s += "cd /tmp && screencapture -x -C shot.png\n";
  return s.substr(0, 65536);
}

}  // namespace

int main() {
  double load[3] = {};
  if (getloadavg(load, 3) < 0) load[0] = -1;
  std::printf("load average %.2f %.2f %.2f\n\n", load[0], load[1], load[2]);

  // 1. Commands.
  auto cmds = agentCommands();
  size_t found = 0;
  std::vector<double> sys, ref;
  for (int r = 0; r < Rounds; r++) {
    sys.push_back(timeIt([&] {
      found = 0;
      for (const auto& c : cmds) found += ostrel::executor::screenCaptureArgs(c).has_value();
    }));
    size_t hits = 0;
    ref.push_back(timeIt([&] {
      for (const auto& c : cmds)
        hits += memmem(c.back().data(), c.back().size(), "screencapture", 13) != nullptr;
    }));
    if (hits == 0) std::printf("(no hits)\n");
  }
  std::printf("screenCaptureArgs over %zu commands (%zu captures found)\n", cmds.size(), found);
  std::printf("  %-34s %10.1f ns/command\n", "system (screenCaptureArgs)", median(sys) / cmds.size());
  std::printf("  %-34s %10.1f ns/command\n", "reference (substring search)", median(ref) / cmds.size());
  std::printf("  ratio %.2fx\n\n", median(sys) / median(ref));

  // 2. One 64 KiB script.
  std::string script = bigScript();
  testsupport::TempDir tmp;
  std::string path = tmp.Join("script.sh");
  std::ofstream(path) << script;
  std::vector<std::string> argv{"/bin/bash", "-c", script};
  sys.clear();
  ref.clear();
  bool ok = false;
  for (int r = 0; r < Rounds; r++) {
    sys.push_back(timeIt([&] { ok = ostrel::executor::screenCaptureArgs(argv).has_value(); }));
    ref.push_back(timeIt([&] {
      auto res = base::RunCapture(base::Context::Background(), {.Path = "/bin/bash", .Args = {"bash", "-n", path}});
      if (!res || !res->Status.Success()) std::printf("(bash -n failed)\n");
    }));
  }
  std::printf("a %zu-byte script with one capture (found: %s)\n", script.size(), ok ? "yes" : "no");
  std::printf("  %-34s %10.0f ns\n", "system (screenCaptureArgs)", median(sys));
  std::printf("  %-34s %10.0f ns\n", "reference (bash -n)", median(ref));
  std::printf("  ratio %.2fx\n\n", median(sys) / median(ref));

  // 3. Control frames without markers.
  std::vector<std::string> frames;
  for (int i = 0; i < 100000; i++) {
    frames.push_back(R"({"jsonrpc":"2.0","id":"req_)" + std::to_string(i) +
                     R"(","method":"tool.call","params":{"session_id":"s-1","tool":"bash","input":{"command":"ls -la"}}})");
  }
  ostrel::executor::ControlWatch w;
  w.clock = &base::RealClock();
  w.done = [](const ostrel::executor::ControlOutcome&) {};
  w.check = [](const qevexecutor::DesktopControlCommand&) { return std::pair<bool, std::string>{true, ""}; };
  sys.clear();
  ref.clear();
  size_t bytes = 0;
  for (int r = 0; r < Rounds; r++) {
    auto copy1 = frames, copy2 = frames;
    sys.push_back(timeIt([&] {
      for (auto& f : copy1) bytes += w.filter(std::move(f)).size();
    }));
    ref.push_back(timeIt([&] {
      for (auto& f : copy2) {
        std::string out = std::move(f);
        bytes += out.size();
      }
    }));
  }
  std::printf("the control filter over %zu frames without markers (%zu bytes handed on)\n", frames.size(), bytes);
  std::printf("  %-34s %10.1f ns/frame\n", "system (filter)", median(sys) / frames.size());
  std::printf("  %-34s %10.1f ns/frame\n", "reference (hand the frame on)", median(ref) / frames.size());
  std::printf("  ratio %.2fx\n", median(sys) / median(ref));
  return 0;
}
