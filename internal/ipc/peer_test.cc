#include "internal/ipc/peer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "base/sync.h"
#include "internal/ipc/ipc_testing.h"
#include "testsupport/temp_dir.h"

namespace ostrel::ipc {
namespace {

namespace unixsock = base::unixsock;
using namespace std::chrono_literals;
using testing::LogSink;

TEST(Groups, AdmissionTable) {
  const Class classes[] = {Class::Local, Class::Terminal, Class::Desktop, Class::UI};
  // Rows: groups 0..4 and an unknown one; columns: local, terminal, desktop, ui.
  const bool table[6][4] = {
      {true, true, true, true},     {false, true, true, true},  {false, true, false, true},
      {false, true, true, true},    {true, true, true, true},   {false, false, false, false},
  };
  const Group groups[] = {GroupRead, GroupControl, GroupGrant, GroupAddFolder, GroupStop, static_cast<Group>(7)};
  for (int g = 0; g < 6; ++g) {
    for (int c = 0; c < 4; ++c) {
      SCOPED_TRACE("group " + std::to_string(g) + " " + std::string(ClassWord(classes[c])));
      EXPECT_EQ(Allows(groups[g], classes[c]), table[g][c]);
      Peer p{.Class = classes[c]};
      EXPECT_EQ(p.May(groups[g]), table[g][c]);
      p.Task = true;
      EXPECT_EQ(p.May(groups[g]), g == 0);
    }
  }
}

TEST(Peer, RequirementTextAndPaths) {
  EXPECT_EQ(RequirementText("ABCDE12345", "a\"b\\c\n"),
            "anchor apple generic and certificate leaf[subject.OU] = \"ABCDE12345\" and identifier \"a\\\"b\\\\c\\n\"");

  testsupport::TempDir tmp;
  std::string app = tmp.Join("app");
  ASSERT_FALSE(base::fs::WriteFileAtomic(app, "x"));
  ASSERT_EQ(::symlink(app.c_str(), tmp.Join("link").c_str()), 0);
  std::string real = std::filesystem::canonical(app).string();
  EXPECT_EQ(NormaliseExePath(""), "");
  EXPECT_EQ(NormaliseExePath("bin/app"), "");
  EXPECT_EQ(NormaliseExePath(tmp.Join("link")), real);
  EXPECT_EQ(NormaliseExePath(tmp.path() + "//./link"), real);
  EXPECT_EQ(NormaliseExePath("/no/such/./dir/../app"), "/no/such/app");
}

TEST(Peer, SystemProcessTable) {
  auto& t = SystemProcTable();
  struct stat self {};
  ASSERT_EQ(::stat("/proc/self/exe", &self), 0);
  auto e = t.Entry(::getpid());
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->PPID, ::getppid());
  EXPECT_EQ(e->PGID, ::getpgrp());
  EXPECT_TRUE(e->HasExe);
  EXPECT_EQ(e->ExeDev, self.st_dev);
  EXPECT_EQ(e->ExeIno, self.st_ino);
  EXPECT_EQ(t.ExePath(::getpid()).value(), testing::SelfExe());
  EXPECT_GT(t.StartTime(::getpid()).value(), 1'600'000'000'000'000u);
  EXPECT_FALSE(t.Entry(0));
  EXPECT_FALSE(t.ExePath(-1));
  EXPECT_FALSE(t.StartTime(0));
}

// A process table written by the test.
class FakeTable final : public ProcTable {
 public:
  std::map<pid_t, ProcEntry> entries;
  std::map<pid_t, std::string> exes;
  base::Result<ProcEntry> Entry(pid_t pid) override {
    auto it = entries.find(pid);
    if (it == entries.end()) return base::Errno(ESRCH);
    return it->second;
  }
  base::Result<std::string> ExePath(pid_t pid) override {
    auto it = exes.find(pid);
    if (it == exes.end()) return base::New("no path");
    return it->second;
  }
  base::Result<uint64_t> StartTime(pid_t pid) override {
    if (!entries.contains(pid)) return base::New("no start time");
    return 1'700'000'000'000'000ull + static_cast<uint64_t>(pid);
  }
};

class FakePgids final : public PgidSource {
 public:
  std::set<pid_t> set;
  bool fail = false;
  bool block = false;
  int calls = 0;
  base::Result<std::set<pid_t>> RegisteredPgids(const base::Context& ctx) override {
    ++calls;
    if (block) (void)base::Notify().Wait(ctx);
    if (fail) return base::New("database unavailable");
    return set;
  }
};

// Signs by token: each token satisfies the requirement texts listed for it.
class TestSigner final : public CodeSigner {
 public:
  std::string team = "TEAMAB1234";
  std::optional<std::string> token;
  std::map<std::string, std::set<std::string>> grants;
  base::Result<std::string> PeerToken(int fd) override {
    if (fd < 0 || !token) return base::New("no token");
    return *token;
  }
  bool Satisfies(std::string_view tok, std::string_view requirement) override {
    if (tok.size() != AuditTokenSize) return false;
    auto it = grants.find(std::string(tok));
    return it != grants.end() && it->second.contains(std::string(requirement));
  }
  std::string SelfTeam() override { return team; }
};

std::string tokenOf(char c) { return std::string(AuditTokenSize, c); }

// Peers here are this process, connected to itself; the fake table decides
// what the process table says about it.
class PeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    struct stat st {};
    ASSERT_EQ(::stat("/proc/self/exe", &st), 0);
    selfEntry_ = ProcEntry{.PPID = 500, .PGID = self_, .HasTTY = false, .HasExe = true, .ExeDev = st.st_dev,
                           .ExeIno = st.st_ino};
    table_.entries[self_] = selfEntry_;
    table_.entries[500] = ProcEntry{.PPID = 1, .PGID = 500};
    listener_ = unixsock::Listener::Listen(tmp_.Join("p.sock")).value();
  }

  PeerCheckerOptions opts() {
    return PeerCheckerOptions{.ServicePID = servicePID_, .Log = &logger_, .Procs = &table_};
  }

  // Identifies this process over a fresh connection.
  base::Result<Peer> identify(const PeerCheckerOptions& o) {
    auto checker = NewPeerChecker(o);
    if (!checker) return checker.error();
    auto client = unixsock::Conn::Dial(base::Context::Background(), listener_->Path()).value();
    auto server = listener_->Accept(base::Context::Background()).value();
    return (*checker)->Identify(*server);
  }

  testsupport::TempDir tmp_;
  std::unique_ptr<unixsock::Listener> listener_;
  std::shared_ptr<LogSink> log_ = std::make_shared<LogSink>();
  obs::Logger logger_ = log_->Logger();
  pid_t self_ = ::getpid();
  pid_t servicePID_ = 999'999'999;
  ProcEntry selfEntry_;
  FakeTable table_;
};

TEST_F(PeerTest, ClassAndTaskFromTheProcessTable) {
  FakePgids pgids;
  struct Case {
    std::string name;
    std::function<void()> setup;
    bool withPgids;
    Class want;
    bool task;
    bool sameExe;
  };
  const std::vector<Case> cases = {
      {"own executable with a terminal", [&] { table_.entries[self_].HasTTY = true; }, false, Class::Terminal, false,
       true},
      {"own executable without a terminal", [] {}, false, Class::Local, false, true},
      {"another executable with a terminal",
       [&] {
         table_.entries[self_].HasTTY = true;
         table_.entries[self_].ExeIno += 1;
       },
       false, Class::Local, false, false},
      {"descends from the service",
       [&] {
         table_.entries[self_].HasTTY = true;
         table_.entries[500].PPID = servicePID_;
       },
       false, Class::Local, true, true},
      {"own entry unreadable", [&] { table_.entries.erase(self_); }, false, Class::Local, true, false},
      {"ancestor unreadable", [&] { table_.entries.erase(500); }, false, Class::Local, true, true},
      {"ancestry longer than 64",
       [&] {
         table_.entries[self_].PPID = 10'000;
         // A loop: the walk never reaches the service or init.
         for (pid_t p = 10'000; p < 10'100; ++p) table_.entries[p] = ProcEntry{.PPID = p + 1};
         table_.entries[10'099].PPID = 10'000;
       },
       false, Class::Local, true, true},
      {"group registered by the service",
       [&] {
         table_.entries[self_].HasTTY = true;
         pgids.set = {self_};
       },
       true, Class::Local, true, true},
      {"group set unreadable", [&] { pgids.fail = true; }, true, Class::Local, true, true},
      {"group not registered", [&] { pgids.set = {12345}; }, true, Class::Local, false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    table_.entries[self_] = selfEntry_;
    table_.entries[500] = ProcEntry{.PPID = 1, .PGID = 500};
    pgids = FakePgids{};
    c.setup();
    auto o = opts();
    if (c.withPgids) o.Pgids = &pgids;
    auto p = identify(o);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Class, c.want);
    EXPECT_EQ(p->Task, c.task);
    EXPECT_EQ(p->SameExe, c.sameExe);
    EXPECT_EQ(p->UID, ::getuid());
    EXPECT_EQ(p->PID, self_);
    EXPECT_EQ(p->StartTime, table_.entries.contains(self_) ? 1'700'000'000'000'000ull + self_ : 0u);
    if (c.withPgids) {
      EXPECT_LE(pgids.calls, 1);
    }
  }
}

TEST_F(PeerTest, TheServiceItselfIsATask) {
  servicePID_ = self_;
  auto p = identify(opts());
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->Task);
}

TEST_F(PeerTest, UnsignedBuildRecognisesTrustedDesktopExecutables) {
  std::string app = tmp_.Join("Desktop");
  ASSERT_FALSE(base::fs::WriteFileAtomic(app, "x"));
  ASSERT_EQ(::symlink(app.c_str(), tmp_.Join("desktop-link").c_str()), 0);
  table_.exes[self_] = app;

  auto o = opts();
  o.TrustedDesktop = {"relative/Desktop", tmp_.Join("desktop-link")};
  auto p = identify(o);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->Class, Class::Desktop);
  auto warn = log_->With("trusted desktop executable is not an absolute path");
  ASSERT_EQ(warn.size(), 1u);
  EXPECT_EQ(warn[0].Get("index")->u64(), 0u);

  // Another program, or an executable that cannot be read, stays local.
  table_.exes[self_] = tmp_.Join("Other");
  EXPECT_EQ(identify(o)->Class, Class::Local);
  table_.exes.erase(self_);
  EXPECT_EQ(identify(o)->Class, Class::Local);

  // Recognised as desktop, but a task: still only GroupRead.
  table_.exes[self_] = app;
  table_.entries[500].PPID = servicePID_;
  auto task = identify(o);
  EXPECT_EQ(task->Class, Class::Desktop);
  EXPECT_TRUE(task->Task);
  EXPECT_FALSE(task->May(GroupControl));
  EXPECT_TRUE(task->May(GroupRead));
}

TEST_F(PeerTest, SignedBuildRecognisesSignatures) {
  TestSigner signer;
  const std::vector<brand::TrustedDesktop> trusted = {{"com.one.desktop", "ONE0000001"},
                                                      {"com.two.desktop", "TWO0000002"}};
  signer.grants[tokenOf('1')] = {RequirementText("ONE0000001", "com.one.desktop")};
  signer.grants[tokenOf('2')] = {RequirementText("TWO0000002", "com.two.desktop")};
  signer.grants[tokenOf('u')] = {RequirementText("TEAMAB1234", "ai.test.local")};
  signer.grants[tokenOf('x')] = {RequirementText("OTHER00001", "com.one.desktop"),
                                 RequirementText("ONE0000001", "com.one.other")};
  table_.exes[self_] = testing::SelfExe();

  struct Case {
    std::string name;
    std::optional<std::string> token;
    bool tty;
    Class want;
  };
  const Case cases[] = {
      {"first trusted desktop", tokenOf('1'), false, Class::Desktop},
      {"second trusted desktop", tokenOf('2'), false, Class::Desktop},
      {"own team as ui", tokenOf('u'), false, Class::UI},
      {"wrong team or identifier", tokenOf('x'), false, Class::Local},
      {"short token", std::string(31, '1'), false, Class::Local},
      {"no token", std::nullopt, false, Class::Local},
      {"terminal comes first", tokenOf('1'), true, Class::Terminal},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    signer.token = c.token;
    table_.entries[self_].HasTTY = c.tty;
    auto o = opts();
    o.Signer = &signer;
    o.Trusted = trusted;
    o.UIIdentifier = "ai.test.local";
    // Ignored in a signed build, even though it names this executable.
    o.TrustedDesktop = {testing::SelfExe()};
    auto p = identify(o);
    ASSERT_TRUE(p) << p.error().message();
    EXPECT_EQ(p->Class, c.want);
  }
  auto ignored = log_->With("trusted_desktop_executables is ignored: this build is signed and recognises the desktop "
                            "by its signature");
  ASSERT_EQ(ignored.size(), std::size(cases));
  EXPECT_EQ(ignored[0].Get("count")->u64(), 1u);

  // A team that is not a team identifier makes the build unsigned.
  signer.team = "notateam";
  signer.token = tokenOf('1');
  table_.entries[self_].HasTTY = false;
  auto o = opts();
  o.Signer = &signer;
  o.Trusted = trusted;
  o.TrustedDesktop = {testing::SelfExe()};
  EXPECT_EQ(identify(o)->Class, Class::Desktop);  // by the executable list
  o.TrustedDesktop.clear();
  EXPECT_EQ(identify(o)->Class, Class::Local);
}

TEST_F(PeerTest, ClassifyingTooLongIsRejected) {
  FakePgids pgids;
  pgids.block = true;
  auto o = opts();
  o.Pgids = &pgids;
  o.IdentifyTimeout = 50ms;
  auto p = identify(o);
  ASSERT_FALSE(p);
  const auto* rej = base::As<RejectError>(p.error());
  ASSERT_NE(rej, nullptr);
  EXPECT_EQ(rej->Reason, "identify_timeout");
  EXPECT_EQ(p.error().message(), "ipc: peer rejected: identify_timeout");
}

TEST_F(PeerTest, ParentDesktop) {
  table_.exes[500] = "/Applications/Desk.app/Contents/MacOS/./Desk";
  auto checker = NewPeerChecker(opts()).value();
  EXPECT_EQ(checker->ParentDesktop(base::Context::Background(), self_).value(),
            "/Applications/Desk.app/Contents/MacOS/Desk");

  struct Case {
    std::string name;
    std::function<void()> setup;
  };
  const std::vector<Case> refused = {
      {"parent is a task", [&] { table_.entries[500].PPID = servicePID_; }},
      {"parent is init", [&] { table_.entries[self_].PPID = 1; }},
      {"own entry unreadable", [&] { table_.entries.erase(self_); }},
      {"parent path unknown", [&] { table_.exes.erase(500); }},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    table_.entries[self_] = selfEntry_;
    table_.entries[500] = ProcEntry{.PPID = 1, .PGID = 500};
    table_.exes[500] = "/Applications/Desk";
    c.setup();
    auto r = checker->ParentDesktop(base::Context::Background(), self_);
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrTaskParent));
  }
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  cancel();
  table_.entries[self_] = selfEntry_;
  table_.entries[500] = ProcEntry{.PPID = 1, .PGID = 500};
  EXPECT_FALSE(checker->ParentDesktop(ctx, self_));
}

TEST_F(PeerTest, ServerCheckAcceptsThisProgram) {
  auto checker = NewPeerChecker({}).value();
  auto client = unixsock::Conn::Dial(base::Context::Background(), listener_->Path()).value();
  auto server = listener_->Accept(base::Context::Background()).value();
  EXPECT_FALSE(checker->CheckServer(*client));
}

}  // namespace
}  // namespace ostrel::ipc
