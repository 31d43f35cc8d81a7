// The input and point roles as real processes of the scripted build: posts
// go to a file, the accessibility tree comes from the fixture.
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/fs.h"
#include "base/process.h"
#include "native/computeruse/ComputerUseCore/command.h"
#include "native/computeruse/input_testing.h"
#include "testsupport/temp_dir.h"

namespace cuhelper {
namespace {

using namespace std::chrono_literals;

std::string readFile(const std::string& path) {
  auto t = base::fs::ReadFile(path, 1 << 20);
  return t ? *t : "";
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t nl = text.find('\n', at);
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(at, nl - at));
    at = nl + 1;
  }
  return out;
}

// The scripted input role with its standard input and output on pipes.
class InputChild {
 public:
  InputChild(const testsupport::TempDir& dir, const std::string& fixture) {
    std::string path = dir.Join("fixture.json");
    EXPECT_FALSE(base::fs::WriteFileAtomic(path, fixture, {.Mode = 0600, .Sync = false}));
    std::string exe = testsupport::FakeProgram("computeruse_scripted");
    auto p = base::Process::Spawn({.Path = exe,
                                   .Args = {exe, "input"},
                                   .Env = {"PATH=/usr/bin:/bin", "OSTREL_CU_FIXTURE=" + path},
                                   .Stdin = base::Stdio::Pipe(),
                                   .Stdout = base::Stdio::Pipe(),
                                   .Stderr = base::Stdio::Null()});
    EXPECT_TRUE(p) << p.error().message();
    if (p) proc_ = std::move(*p);
    out_ = FdLines(proc_ ? proc_->Stdout().fd() : -1);
  }
  void Send(std::string_view bytes) { EXPECT_FALSE(proc_->Stdin().WriteAll(bytes)); }
  // The next line of standard output; "" at the end or after 60 s.
  std::string Line() { return out_.Next(); }
  int Finish() {
    (void)proc_->Stdin().Close();
    auto st = proc_->Wait(base::Context::Background(), 60s);
    EXPECT_TRUE(st);
    return st ? st->Code : -1;
  }
  // The child's peak resident memory, in KiB.
  long PeakKiB() {
    std::string status = readFile("/proc/" + std::to_string(proc_->Pid()) + "/status");
    size_t at = status.find("VmHWM:");
    return at == std::string::npos ? -1 : std::strtol(status.c_str() + at + 6, nullptr, 10);
  }

 private:
  std::unique_ptr<base::Process> proc_;
  FdLines out_{-1};
};


TEST(ScriptedInput, AnswersPostsAndReleasesAtTheEnd) {
  testsupport::TempDir dir;
  std::string posts = dir.Join("posts");
  InputChild role(dir, R"({"accessibility": true, "display": {"x": 0, "y": 0, "w": 2000, "h": 1000},
                           "fail_posts": [3], "posts_file": ")" + posts + "\"}");
  EXPECT_EQ(role.Line(), OK);
  role.Send(R"({"type":"key","keysym":65505,"down":true})" "\n"
            R"({"type":"pointer","x":50,"y":25,"w":100,"h":100,"buttons":1})" "\n"
            "{\"type\":\"pointer\",\"x\":60,\"w\":100,\"h\":100,\"buttons\":1}\r\n"
            R"({"type":"key","keysym":16777281,"down":true})" "\n");
  EXPECT_EQ(role.Line(), OK);
  EXPECT_EQ(role.Line(), NO);  // its drag (the 3rd post) cannot be created
  EXPECT_EQ(role.Line(), OK);
  EXPECT_EQ(role.Line(), NO);
  EXPECT_EQ(role.Finish(), 0);
  EXPECT_EQ(linesOf(readFile(posts)),
            (std::vector<std::string>{
                R"({"key":{"code":56,"down":true,"flags":131072}})",
                R"({"mouse":{"button":0,"flags":131072,"type":1,"x":1000,"y":250}})",
                R"({"mouse":{"button":0,"flags":131072,"type":6,"x":1200,"y":0}})",
                R"({"key":{"code":56,"down":false,"flags":0}})",
                R"({"mouse":{"button":0,"flags":0,"type":2,"x":1200,"y":0}})",
            }));
}

TEST(ScriptedInput, WithoutTheGrantItAnswersFalseAndExitsOne) {
  testsupport::TempDir dir;
  InputChild role(dir, "{}");
  EXPECT_EQ(role.Line(), NO);
  EXPECT_EQ(role.Line(), "");
  EXPECT_EQ(role.Finish(), 1);
}

TEST(ScriptedInput, AHundredMegabyteLineIsDroppedAsItStreams) {
  testsupport::TempDir dir;
  InputChild role(dir, R"({"accessibility": true})");
  EXPECT_EQ(role.Line(), OK);
  long before = role.PeakKiB();
  std::string chunk(1 << 20, 'x');
  for (int i = 0; i < 100; ++i) role.Send(chunk);
  role.Send("\n{\"type\":\"heartbeat\"}\n");
  EXPECT_EQ(role.Line(), NO);
  EXPECT_EQ(role.Line(), OK);
  long peak = role.PeakKiB();
  EXPECT_GT(before, 0);
  EXPECT_LT(peak - before, 16 << 10) << "the line was held in memory";
  role.Send(chunk);  // and once more without a line feed before the end
  EXPECT_EQ(role.Finish(), 0);
  EXPECT_EQ(role.Line(), NO);
}

// ---- the point probe on the fixture's tree ----

struct Probe {
  int Code = -1;
  std::string Out, Err;
  std::vector<std::string> Log;
};

Probe runPoint(const std::string& tree, std::vector<std::string> args = {"0", "10", "20"}) {
  testsupport::TempDir dir;
  std::string fixture = dir.Join("fixture.json"), log = dir.Join("ax.log");
  EXPECT_FALSE(base::fs::WriteFileAtomic(fixture, R"({"ax_log": ")" + log + R"(", "tree": )" + tree + "}",
                                         {.Mode = 0600, .Sync = false}));
  std::string exe = testsupport::FakeProgram("computeruse_scripted");
  args.insert(args.begin(), {exe, "point"});
  auto r = base::RunCapture(base::Context::Background(),
                            {.Path = exe, .Args = args, .Env = {"PATH=/usr/bin:/bin", "OSTREL_CU_FIXTURE=" + fixture}});
  EXPECT_TRUE(r);
  if (!r) return {};
  return {r->Status.Code, r->Stdout.Data, r->Stderr.Data, linesOf(readFile(log))};
}

// Element <id> of a fixture tree with the given attributes and extras.
std::string el(int id, const std::string& attrs, const std::string& extra = "") {
  return "\"" + std::to_string(id) + "\": {" + extra + (extra.empty() ? "" : ", ") + "\"attrs\": {" + attrs + "}}";
}
std::string tree(const std::string& hit, const std::vector<std::string>& els) {
  std::string out = "{\"hit\": " + hit + ", \"elements\": {";
  for (size_t i = 0; i < els.size(); ++i) out += (i ? ", " : "") + els[i];
  return out + "}}";
}

const std::string Window20 = el(20, R"("AXRole": "AXWindow", "AXTitle": "Doc", "AXPosition": {"point": [10, 20]},
                                        "AXSize": {"size": [300, 200]}, "AXParent": {"element": 30})");

TEST(ScriptedPoint, AnswersFromTheTree) {
  std::string title300(300, 't'), straddle = std::string(255, 's') + "🙂";
  struct Case {
    std::string name, tree, want;
    int code;
  } cases[] = {
      {"a button and its window",
       tree("10", {el(10, R"("AXRole": "AXButton", "AXTitle": "OK", "AXHelp": "Saves",
                             "AXWindow": {"element": 20}, "AXParent": {"element": 20})", R"("pid": 77)"),
                   Window20}),
       R"({"chain":[{"help":"Saves","role":"AXButton","texts":["OK","",""]},{"help":"","role":"AXWindow","texts":["Doc","",""]}],"pid":77,"window":{"h":200,"w":300,"x":10,"y":20}})",
       0},
      {"a chain of four, no window reached",
       tree("10", {el(10, R"("AXRole": "AXStaticText", "AXParent": {"element": 11})"),
                   el(11, R"("AXRole": "AXGroup", "AXParent": {"element": 12})"),
                   el(12, R"("AXRole": "AXGroup", "AXParent": {"element": 13})"),
                   el(13, R"("AXRole": "AXScrollArea", "AXParent": {"element": 20})"), Window20}),
       R"({"chain":[{"help":"","role":"AXStaticText","texts":["","",""]},{"help":"","role":"AXGroup","texts":["","",""]},{"help":"","role":"AXGroup","texts":["","",""]},{"help":"","role":"AXScrollArea","texts":["","",""]}],"pid":0})",
       0},
      {"the window frame from the chain; texts of the value kinds",
       tree("10", {el(10, R"("AXRole": "AXCheckBox", "AXTitle": ["a"], "AXDescription": true, "AXValue": 1,
                             "AXHelp": {"error": -25205}, "AXWindow": "not an element", "AXParent": {"element": 11})"),
                   el(11, R"("AXRole": "AXTextField", "AXValue": "typed", "AXParent": {"element": 20})"), Window20}),
       R"({"chain":[{"help":"","role":"AXCheckBox","texts":["","",""]},{"help":"","role":"AXTextField","texts":["","","typed"]},{"help":"","role":"AXWindow","texts":["Doc","",""]}],"pid":0,"window":{"h":200,"w":300,"x":10,"y":20}})",
       0},
      {"a window without a frame and an application end the chain",
       tree("10", {el(10, R"("AXRole": "AXWindow", "AXPosition": {"size": [1, 2]}, "AXSize": {"size": [1, 2]},
                             "AXParent": {"element": 30})")}),
       R"({"chain":[{"help":"","role":"AXWindow","texts":["","",""]}],"pid":0})",
       0},
      {"a window frame that does not read is asked for once",
       tree("10", {el(10, R"("AXRole": "AXButton", "AXTitle": "a", "AXDescription": "b", "AXValue": "c", "AXHelp": "d",
                             "AXWindow": {"element": 13}, "AXParent": {"element": 11})"),
                   el(11, R"("AXRole": "AXGroup", "AXParent": {"element": 12})"),
                   el(12, R"("AXRole": "AXGroup", "AXParent": {"element": 13})"),
                   el(13, R"("AXRole": "AXWindow", "AXPosition": {"point": [1, 2]}, "AXSize": "wide")")}),
       R"({"chain":[{"help":"d","role":"AXButton","texts":["a","b","c"]},{"help":"","role":"AXGroup","texts":["","",""]},{"help":"","role":"AXGroup","texts":["","",""]},{"help":"","role":"AXWindow","texts":["","",""]}],"pid":0})",
       0},
      {"an application stops the chain",
       tree("10", {el(10, R"("AXRole": "AXMenuBar", "AXParent": {"element": 30})"),
                   el(30, R"("AXRole": "AXApplication", "AXTitle": "Editor", "AXParent": {"element": 31})")}),
       R"({"chain":[{"help":"","role":"AXMenuBar","texts":["","",""]},{"help":"","role":"AXApplication","texts":["Editor","",""]}],"pid":0})",
       0},
      {"long titles are cut",
       tree("10", {el(10, R"("AXRole": "AXButton", "AXTitle": ")" + title300 + R"(", "AXDescription": ")" + straddle +
                              R"(")")}),
       R"({"chain":[{"help":"","role":"AXButton","texts":[")" + std::string(256, 't') + R"(",")" +
           std::string(255, 's') + "\uFFFD" + R"(",""]}],"pid":0})",
       0},
      {"a late parent and a broken chain give empty texts and a shorter chain",
       tree("10", {el(10, R"("AXRole": "AXButton", "AXWindow": {"element": 40}, "AXParent": {"element": 11})"),
                   el(11, R"("AXRole": "AXGroup", "AXTitle": "slow", "AXParent": {"element": 12})", R"("delay_ms": 1000)"),
                   el(40, R"("AXRole": "AXWindow")", R"("delay_ms": 300)")}),
       R"({"chain":[{"help":"","role":"AXButton","texts":["","",""]},{"help":"","role":"","texts":["","",""]}],"pid":0})",
       0},
      {"a parent that is no element",
       tree("10", {el(10, R"("AXRole": "AXButton", "AXParent": {"element": 999})")}),
       R"({"chain":[{"help":"","role":"AXButton","texts":["","",""]},{"help":"","role":"","texts":["","",""]}],"pid":0})",
       0},
      {"nothing at the point", tree("null", {}), R"({"error":-25200})", 1},
      {"the hit test fails", tree(R"({"error": -25204})", {}), R"({"error":-25204})", 1},
      {"no tree at all", "{}", R"({"error":-25200})", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = runPoint(c.tree);
    EXPECT_EQ(r.Out, c.want + "\n");
    EXPECT_EQ(r.Code, c.code);
    EXPECT_EQ(r.Err, "");
    // The hit test goes to every application, and every element has its
    // timeout before it is asked anything, within the request budget.
    ASSERT_FALSE(r.Log.empty());
    EXPECT_EQ(r.Log[0], "timeout 1099511627776");
    EXPECT_EQ(r.Log[1], "hit system 10 20");
    size_t requests = 0;
    for (const auto& l : r.Log) {
      EXPECT_EQ(l.find("untimed"), std::string::npos) << l;
      if (!l.starts_with("timeout")) ++requests;
    }
    EXPECT_LE(requests, 28u);
  }
}

TEST(ScriptedPoint, APidAsksThatApplication) {
  auto r = runPoint(tree("10", {el(10, R"("AXRole": "AXButton")", R"("pid": 42)")}), {"42", "-5.5", "1e2"});
  EXPECT_EQ(r.Code, 0);
  EXPECT_EQ(r.Out, R"({"chain":[{"help":"","role":"AXButton","texts":["","",""]}],"pid":42})" "\n");
  ASSERT_GE(r.Log.size(), 2u);
  EXPECT_EQ(r.Log[1], "hit app 42 -5.5 100");
}

}  // namespace
}  // namespace cuhelper
