#include "internal/admission/admitter.h"

#include <thread>
#include <vector>

#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <gtest/gtest.h>

#include "base/task_group.h"
#include "internal/admission/admitter_testing.h"
#include "internal/admission/refusals.h"
#include "internal/obs/redact.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::admission::testing {
namespace {

std::string Reason(const base::Result<Session>& r) { return r ? "ok" : reasonOf(r.error()); }
std::string Message(const base::Error& err) {
  const auto* rpc = base::As<qevexecutor::RPCError>(err);
  return rpc ? rpc->Message : err.message();
}

TEST(AdmissionRecords, KindsOptionsAndTransient) {
  struct {
    int kind;
    const char* word;
  } kinds[] = {{0, "command"}, {1, "transfer"}, {2, "turn"}, {3, "brain_command"}, {4, "brain_file"},
               {5, "computer_use"}, {6, "workspace_file"}, {7, "command"}, {-1, "command"}};
  for (auto k : kinds) EXPECT_EQ(KindWord(static_cast<Kind>(k.kind)), k.word) << k.kind;
  EXPECT_TRUE(base::Is(Admitter::New({}).error(), ErrOptions));
  EXPECT_EQ(ErrOptions.message(), "admission: contexts, keys, local identity and store are required");

  base::Error t = NewTransient("state database", base::New("store: busy"));
  EXPECT_EQ(t.message(), "admission: cannot check the session right now (state database); it can be retried");
  EXPECT_TRUE(IsTransient(base::Wrap(t, "outer")));
  EXPECT_FALSE(IsTransient(refuseCause("grant_reused")));
  EXPECT_FALSE(IsTransient({}));
  Session s;
  EXPECT_FALSE(Unsandboxed(nullptr));
  EXPECT_FALSE(Unsandboxed(&s));
  s.FullAccess = true;
  EXPECT_TRUE(Unsandboxed(&s));
}

TEST(AdmissionRecords, RefusalTexts) {
  const std::string ref = RefOf('a');
  struct {
    std::string cause, ref, reason, text;
  } cases[] = {
      {"grant_reused", "", "session_rejected", "This session cannot run on this computer (grant_reused)."},
      {"platform_process", "", "session_rejected", "This session cannot run on this computer (platform_process)."},
      {"env_mismatch", "", "session_rejected", "This session was started for a different computer (env_mismatch)."},
      {"grant_expired", "", "session_rejected",
       "The session's authorization has expired (grant_expired). Please start the task again."},
      {"owner_mismatch", "", "session_rejected",
       "This session was not authorized for this user and computer (owner_mismatch)."},
      {"folder_removed", ref, "workspace_unavailable",
       "The session folder (" + ref + ") is not available on this computer. Add the folder again on this computer."},
      {"folder_trashed", "", "workspace_unavailable",
       "The session folder is not available on this computer. Add the folder again on this computer."},
      {"full_access_not_allowed", "", "full_access_not_allowed",
       "Full access is not allowed on this computer (full_access_not_allowed). Allow it on this computer, or "
       "choose workspace write."},
      {"folder_not_trusted", "", "workspace_boundary",
       "This folder is not trusted yet for running commands (workspace_boundary)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cause);
    base::Error err = refuseCause(c.cause, c.ref);
    const auto* rpc = base::As<qevexecutor::RPCError>(err);
    ASSERT_NE(rpc, nullptr);
    EXPECT_EQ(rpc->Code, -32001);
    EXPECT_EQ(rpc->Data->Reason, c.reason);
    EXPECT_EQ(rpc->Message, c.text);
  }
  struct {
    int outcome;
    std::string reason, text;
  } outcomes[] = {
      {2, "local_confirmation_required",
       "This step needs confirmation on this computer (local_confirmation_required). Ask the user to confirm on "
       "this computer, then retry the same step."},
      {3, "local_confirmation_denied",
       "The user denied this on this computer (local_confirmation_denied). Do not retry it automatically."},
      {4, "local_confirmation_expired",
       "The confirmation on this computer timed out (local_confirmation_expired). Do not retry automatically; ask "
       "the user whether to try again."},
      {5, "workspace_boundary", "Too many confirmations are waiting on this computer (workspace_boundary)."},
      {9, "workspace_boundary", "Too many confirmations are waiting on this computer (workspace_boundary)."},
  };
  for (const auto& c : outcomes) {
    SCOPED_TRACE(c.outcome);
    base::Error err = confirmRefused(static_cast<confirm::Outcome>(c.outcome), "This step");
    EXPECT_EQ(reasonOf(err), c.reason);
    EXPECT_EQ(Message(err), c.text);
  }
}

// The first admission fetches, verifies and binds; the next is a cache hit
// that still asks the revocation test; the log record has its attributes in
// order.
TEST_F(AdmitterTest, FirstAdmissionBindsAndNextIsCached) {
  auto adm = Make();
  AddFolder(RefOf('a'), Home() + "/proj");
  AddSession("sess1", RefOf('a'), JTI(1));
  contexts.MapProcess("p1", "sess1");
  auto s = adm->Admit(ctx, KindCommand, Cloud("sess1"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->AgentSessionID, "sess1");
  EXPECT_EQ(s->ProcessID, "p1");
  EXPECT_EQ(s->Folder.Root, std::filesystem::canonical(Home() + "/proj").string());
  EXPECT_EQ(s->Folder.Trust, "trusted");
  EXPECT_TRUE(s->Writable);
  EXPECT_FALSE(s->FullAccess);
  EXPECT_EQ(st->binds, 1);

  ASSERT_TRUE(adm->Admit(ctx, KindTransfer, Cloud("sess1")));
  EXPECT_EQ(contexts.Calls("sess1"), 1);
  EXPECT_EQ(st->binds, 1);

  auto recs = Records();
  ASSERT_EQ(recs.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& a : recs[0].Attrs) keys.push_back(a.Key);
  EXPECT_EQ(keys, (std::vector<std::string>{"event", "kind", "session", "session_id", "process", "result", "ref",
                                            "kid", "grant", "grant.jti_hash", "owner_match", "machine_match",
                                            "env_match", "ms"}));
  EXPECT_EQ(recs[0].Str("result"), "ok");
  EXPECT_EQ(recs[0].Str("kind"), "command");
  EXPECT_EQ(recs[0].Str("grant.jti_hash"), obs::JTIHash(JTI(1)));
  EXPECT_EQ(recs[1].Get("env_match"), nullptr) << "a cache hit does not look at the environment";

  // Revoked on this computer: refused even with the grant cached.
  ASSERT_FALSE(store::RevokeSession(*db, ctx, "sess1"));
  auto r = adm->Admit(ctx, KindTransfer, Cloud("sess1"));
  EXPECT_EQ(Reason(r), "session_rejected");
  EXPECT_EQ(Message(r.error()), "This session cannot run on this computer (session_revoked).");
  EXPECT_EQ(Records().back().Str("cause"), "session_revoked");
  EXPECT_EQ(Records().back().Lvl, obs::Level::Warn);
}

TEST_F(AdmitterTest, MetadataTest) {
  auto adm = Make();
  AddFolder(RefOf('a'), Home() + "/proj");
  AddSession("abc", RefOf('a'), JTI(1));
  AddSession(std::string(128, 'x'), RefOf('a'), JTI(2));
  struct {
    const char* name;
    std::string agent;
    Metadata md;
    std::string want;  // "ok" or the cause
  } cases[] = {
      {"initiator, even empty, first", "abc", {{"initiator", ""}}, "platform_process"},
      {"id from metadata", "", {{"agent_session_id", "abc"}}, "ok"},
      {"both, differing", "abc", {{"agent_session_id", "abd"}}, "no_agent_session"},
      {"128 characters", std::string(128, 'x'), {}, "ok"},
      {"129 characters", std::string(129, 'x'), {}, "no_agent_session"},
      {"leading dot", ".abc", {}, "no_agent_session"},
      {"leading dash", "-abc", {}, "no_agent_session"},
      {"empty", "", {}, "no_agent_session"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessContext pc{.SessionID = "x", .ProcessID = "p", .AgentSessionID = c.agent, .Meta = c.md};
    auto r = adm->Admit(ctx, KindTransfer, pc);
    EXPECT_EQ(r ? "ok" : Records().back().Str("cause"), c.want);
    if (!r) {
      EXPECT_EQ(Reason(r), "session_rejected");
    }
  }
  EXPECT_EQ(contexts.Calls(".abc"), 0);
  // A malformed process id never reaches the log.
  ProcessContext bad{.ProcessID = "../../etc\n", .AgentSessionID = "abc"};
  ASSERT_TRUE(adm->Admit(ctx, KindTransfer, bad));
  EXPECT_EQ(Records().back().Str("process"), "invalid");
  EXPECT_EQ(Records()[4].Str("session"), "invalid");
}

TEST_F(AdmitterTest, ConcurrentFirstAdmissionsLookUpAndBindOnce) {
  auto adm = Make();
  AddFolder(RefOf('a'), Home() + "/proj");
  AddSession("sess1", RefOf('a'), JTI(1));
  contexts.SetScript("sess1", {.Delay = 50ms});
  std::vector<std::thread> ts;
  std::atomic<int> ok{0};
  for (int i = 0; i < 2; ++i)
    ts.emplace_back([&] { ok += adm->Admit(ctx, KindTransfer, Cloud("sess1")).has_value(); });
  for (auto& t : ts) t.join();
  EXPECT_EQ(ok, 2);
  EXPECT_EQ(contexts.Calls("sess1"), 1);
  EXPECT_EQ(st->binds, 1);
}

TEST_F(AdmitterTest, GrantRefusalsAndTransientErrors) {
  auto adm = Make();
  AddFolder(RefOf('a'), Home() + "/proj");
  AddSession("good", RefOf('a'), JTI(1));
  AddSession("reuse", RefOf('a'), JTI(1));
  contexts.Set({.ID = "noenv", .Metadata = {{"ostrel_grant", Token(Claims(RefOf('a'), JTI(3)))}}});
  contexts.Set({.ID = "other", .EnvironmentID = "mch_1", .Metadata = {{"ostrel_grant", Token(Claims(RefOf('a'), JTI(4)))}}});
  contexts.SetScript("flaky", {.Err = DaemonStatus(503)});
  contexts.SetScript("mismatch", {});
  contexts.Set({.ID = "wrongid", .EnvironmentID = "mch_1"});
  ASSERT_TRUE(adm->Admit(ctx, KindTransfer, Cloud("good")));

  struct {
    std::string id, cause, result;
  } cases[] = {
      {"reuse", "grant_reused", "session_rejected"},
      {"noenv", "env_mismatch", "session_rejected"},
      {"missing", "no_session_context", "session_rejected"},
      {"flaky", "context_other", "transient"},
      {"nogrant", "no_session_context", "session_rejected"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = adm->Admit(ctx, KindTransfer, Cloud(c.id));
    ASSERT_FALSE(r);
    EXPECT_EQ(Records().back().Str("cause"), c.cause);
    EXPECT_EQ(Records().back().Str("result"), c.result);
    EXPECT_EQ(IsTransient(r.error()), c.result == "transient");
  }
  // A grant without a token in the metadata.
  contexts.Set({.ID = "empty", .EnvironmentID = "mch_1"});
  EXPECT_FALSE(adm->Admit(ctx, KindTransfer, Cloud("empty")));
  EXPECT_EQ(Records().back().Str("cause"), "grant_missing");

  // Not paired: the environment test is skipped and the owner test fails.
  ASSERT_FALSE(local.Clear());
  EXPECT_FALSE(adm->Admit(ctx, KindTransfer, Cloud("other")));
  EXPECT_EQ(Records().back().Str("cause"), "owner_mismatch");
  EXPECT_EQ(Records().back().Get("env_match"), nullptr);
  // The cached grant of "good" is dropped too.
  EXPECT_FALSE(adm->Admit(ctx, KindTransfer, Cloud("good")));
  EXPECT_EQ(Records().back().Str("cause"), "owner_mismatch");
}

TEST_F(AdmitterTest, StoreFailuresAreTransientAndLeaveNothing) {
  auto adm = Make();
  AddFolder(RefOf('a'), Home() + "/proj");
  AddSession("sess1", RefOf('a'), JTI(1));
  st->failFolder = base::New("store: busy");
  auto r = adm->Admit(ctx, KindTransfer, Cloud("sess1"));
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTransient(r.error()));
  EXPECT_EQ(r.error().message(), "admission: cannot check the session right now (state database); it can be retried");
  EXPECT_EQ(Records().back().Str("result"), "transient");
  EXPECT_EQ(Records().back().Str("cause"), "store_other");
  st->failFolder = {};
  EXPECT_TRUE(adm->Admit(ctx, KindTransfer, Cloud("sess1")));
}

TEST_F(AdmitterTest, WorkspaceLookupRetriesOnce) {
  auto adm = Make();
  AddFolder(RefOf('a'), Home() + "/proj");
  AddSession("gone", RefOf('a'), JTI(1));
  AddSession("busy", RefOf('a'), JTI(2));
  contexts.SetScript("gone", {.Err = DaemonStatus(404)});
  contexts.SetScript("busy", {.Err = DaemonStatus(503), .FailTimes = 1});
  contexts.SetScript("bad", {.Err = DaemonStatus(400)});

  EXPECT_FALSE(adm->Admit(ctx, KindWorkspaceFile, Cloud("gone")));
  EXPECT_EQ(contexts.Calls("gone"), 1);
  EXPECT_FALSE(adm->Admit(ctx, KindWorkspaceFile, Cloud("bad")));
  EXPECT_EQ(contexts.Calls("bad"), 1);
  EXPECT_EQ(Records("workspace session lookup").size(), 0u);

  auto r = adm->Admit(ctx, KindWorkspaceFile, Cloud("busy"));
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(contexts.Calls("busy"), 2);
  auto lookups = Records("workspace session lookup");
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[0].Get("attempt")->i64(), 1);
  EXPECT_FALSE(lookups[0].Get("ok")->boolean());
  EXPECT_EQ(lookups[0].Str("http_phase"), "before_connection");
  EXPECT_EQ(lookups[1].Get("attempt")->i64(), 2);
  EXPECT_TRUE(lookups[1].Get("ok")->boolean());
  EXPECT_EQ(lookups[1].Str("cause"), "other");
}

TEST_F(AdmitterTest, LookupDeadlines) {
  auto adm = Make();
  AddFolder(RefOf('a'), Home() + "/proj");
  AddSession("slow", RefOf('a'), JTI(1));
  contexts.SetScript("slow", {.Block = true});
  // Moves the fake clock to each lookup's time limit as it is armed, until
  // the admission ends; gives the fake time it took.
  auto timed = [&](std::function<base::Result<Session>()> fn) {
    auto start = clock.Now();
    std::atomic<bool> done{false};
    base::Result<Session> r = base::New("not run");
    std::thread t([&] {
      r = fn();
      done = true;
    });
    // Only the lookups' limits: the store's own 2 s limits, armed around
    // real SQLite work, never run out however slow the machine is.
    auto lookupLimit = [](const base::FakeClock::Waiting& w) {
      return w.Delay == contextTimeout || w.Delay == workspaceContextRetryTimeout;
    };
    while (!done) {
      if (auto w = clock.WaitTimer(lookupLimit, 1ms)) clock.AdvanceTo(w->Due);
    }
    t.join();
    return std::make_pair(std::move(r), clock.Now() - start);
  };
  auto [r, took] = timed([&] { return adm->Admit(ctx, KindTransfer, Cloud("slow")); });
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsTransient(r.error()));
  EXPECT_EQ(Records().back().Str("cause"), "context_timeout");
  EXPECT_GE(took, 5s);
  EXPECT_LT(took, 6s);

  auto [w, wtook] = timed([&] { return adm->Admit(ctx, KindWorkspaceFile, Cloud("slow")); });
  ASSERT_FALSE(w);
  EXPECT_EQ(contexts.Calls("slow"), 3) << "a workspace lookup that timed out is tried once more";
  EXPECT_GE(wtook, 17s);
  EXPECT_LT(wtook, 18s);
  auto lookups = Records("workspace session lookup");
  ASSERT_EQ(lookups.size(), 2u);
  EXPECT_EQ(lookups[1].Str("cause"), "timeout");
}

TEST_F(AdmitterTest, GrantCacheKeepsTheMostRecent1024) {
  auto adm = Make();
  Grant g{.Subject = "usr_1", .Machine = "mch_1", .Expiry = clock.Now() + 1h};
  for (int i = 0; i < 1024; ++i) AdmitterTestAccess::Remember(*adm, "s" + std::to_string(i), g);
  EXPECT_TRUE(AdmitterTestAccess::Cached(*adm, "s0"));  // now the most recent
  AdmitterTestAccess::Remember(*adm, "new", g);
  EXPECT_TRUE(AdmitterTestAccess::Cached(*adm, "s0"));
  EXPECT_FALSE(AdmitterTestAccess::Cached(*adm, "s1")) << "the least recently admitted one is dropped";
  EXPECT_TRUE(AdmitterTestAccess::Cached(*adm, "s2"));
  EXPECT_TRUE(AdmitterTestAccess::Cached(*adm, "new"));
  // Expired by the clock: dropped at the lookup.
  clock.Advance(1h);
  EXPECT_FALSE(AdmitterTestAccess::Cached(*adm, "s2"));
}

TEST_F(AdmitterTest, ModesAndFullAccess) {
  auto adm = Make();
  AddFolder(RefOf('a'), Home() + "/rw", "rw");
  AddFolder(RefOf('b'), Home() + "/ro", "ro");
  struct {
    const char* name;
    char ref;
    std::string mode;
    bool allowed;
    Kind kind;
    std::string want;  // "ok", "ok-ro" or a reason
    bool full;
  } cases[] = {
      {"rw grant, rw folder", 'a', "rw", false, KindTransfer, "ok", false},
      {"rw grant, ro folder", 'b', "rw", false, KindTransfer, "ok-ro", false},
      {"ro grant, rw folder", 'a', "ro", false, KindTransfer, "ok-ro", false},
      {"full, not allowed", 'a', "full", false, KindCommand, "full_access_not_allowed", false},
      {"full, not allowed, turn", 'a', "full", false, KindTurn, "full_access_not_allowed", false},
      {"full, allowed, ro folder", 'b', "full", true, KindCommand, "ok", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string id = "s" + std::to_string(++n);
    AddSession(id, RefOf(c.ref), JTI(n), c.mode);
    contexts.MapProcess("proc" + id, id);
    fullAccess = c.allowed;
    base::Result<Session> r = c.kind == KindTurn ? adm->AdmitTurn(ctx, id)
                                                 : adm->Admit(ctx, c.kind, Cloud(id, "proc" + id));
    if (c.want.starts_with("ok")) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->Writable, c.want == "ok");
      EXPECT_EQ(r->FullAccess, c.full);
    } else {
      EXPECT_EQ(Reason(r), c.want);
    }
  }
  auto full = Records("full access");
  ASSERT_EQ(full.size(), 1u);
  EXPECT_EQ(full[0].Str("session_id"), "s6");
  EXPECT_EQ(full[0].Str("jti"), JTI(6));
}

TEST_F(AdmitterTest, RestrictedFolderAsksTheGate) {
  auto adm = Make();
  AddFolder(RefOf('r'), Home() + "/restricted", "rw", "restricted");
  AddSession("sess1", RefOf('r'), JTI(1));
  contexts.MapProcess("p1", "sess1");

  // Turns, transfers, files and computer use are admitted as restricted.
  auto turn = adm->AdmitTurn(ctx, "sess1");
  ASSERT_TRUE(turn);
  EXPECT_EQ(turn->Folder.Trust, "restricted");
  ASSERT_TRUE(adm->AdmitComputerUse(ctx, "sess1"));

  auto r = adm->Admit(ctx, KindCommand, Cloud("sess1"));
  EXPECT_EQ(Reason(r), "local_confirmation_required");
  EXPECT_EQ(Message(r.error()),
            "Running commands in this folder needs confirmation on this computer (local_confirmation_required). Ask "
            "the user to confirm on this computer, then retry the same step.");
  EXPECT_EQ(Records().back().Str("cause"), "folder_not_trusted_required");

  auto pending = gate->List(ctx).value();
  ASSERT_EQ(pending.size(), 1u);
  EXPECT_EQ(pending[0].Req.Kind, "folder_trust");
  ASSERT_FALSE(gate->Resolve(ctx, pending[0].ID, true, "desktop"));
  // The gate's approval of a folder question trusts the folder itself.
  auto s = adm->Admit(ctx, KindCommand, Cloud("sess1"));
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->Folder.Trust, "trusted");
  EXPECT_EQ(Records().back().Str("result"), "ok");

  // Without confirmations: refused at once.
  auto o = Opts();
  o.LocalConfirmation = false;
  auto off = Admitter::New(o).value();
  AddFolder(RefOf('s'), Home() + "/restricted2", "rw", "restricted");
  AddSession("sess2", RefOf('s'), JTI(2));
  contexts.MapProcess("p2", "sess2");
  auto b = off->Admit(ctx, KindCommand, Cloud("sess2", "p2"));
  EXPECT_EQ(Reason(b), "workspace_boundary");
  EXPECT_EQ(Message(b.error()), "This folder is not trusted yet for running commands (workspace_boundary).");
}

TEST_F(AdmitterTest, BrainAdmissionsAndTheirLog) {
  auto adm = Make();
  AddFolder(RefOf('a'), Home() + "/proj");
  AddSession("sess1", RefOf('a'), JTI(1));
  ASSERT_TRUE(adm->AdmitBrainFile(ctx, "sess1"));
  ASSERT_TRUE(adm->AdmitComputerUse(ctx, "sess1"));
  EXPECT_EQ(Records().size(), 0u) << "successful file and computer-use admissions write nothing";
  EXPECT_FALSE(adm->AdmitBrainFile(ctx, "nobody"));
  ASSERT_EQ(Records().size(), 1u);
  EXPECT_EQ(Records().back().Str("kind"), "brain_file");
  EXPECT_TRUE(Records().back().Get("local")->boolean());

  // A brain command with only a session id, and one without a process.
  ProcessContext pc{.SessionID = "sess1", .ProcessID = "bp1"};
  ASSERT_TRUE(adm->AdmitBrain(ctx, pc));
  EXPECT_EQ(Records().back().Str("session"), "invalid");
  EXPECT_EQ(Records().back().Str("kind"), "brain_command");
  pc.ProcessID.clear();
  EXPECT_EQ(Reason(adm->AdmitBrain(ctx, pc)), "session_rejected");
  EXPECT_EQ(Records().back().Str("cause"), "no_agent_session");
  // No metadata test for brain admissions.
  pc = {.SessionID = "sess1", .ProcessID = "bp2", .Meta = {{"initiator", "x"}}};
  EXPECT_TRUE(adm->AdmitBrain(ctx, pc));
}

TEST_F(AdmitterTest, Escalate) {
  auto adm = Make();
  AddFolder(RefOf('a'), Home() + "/proj");
  AddSession("sess1", RefOf('a'), JTI(1));
  auto s = adm->AdmitTurn(ctx, "sess1").value();
  struct {
    const char* name;
    Escalation e;
  } refused[] = {
      {"op run", {"run", "/etc/x", "outside_folder"}},
      {"empty target", {"read", "", "outside_folder"}},
      {"unknown cause", {"read", "/etc/x", "curious"}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    base::Error err = adm->Escalate(ctx, &s, c.e);
    EXPECT_EQ(reasonOf(err), "workspace_boundary");
    EXPECT_EQ(Message(err), "The request leaves the session folder (workspace_boundary).");
  }
  EXPECT_EQ(reasonOf(adm->Escalate(ctx, nullptr, {"read", "/etc/x", "outside_folder"})), "workspace_boundary");
  EXPECT_TRUE(gate->List(ctx).value().empty()) << "nobody was asked";

  base::Error err = adm->Escalate(ctx, &s, {"write", "/etc/hosts", "protected_path"});
  EXPECT_EQ(reasonOf(err), "local_confirmation_required");
  auto pending = gate->List(ctx).value();
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_FALSE(gate->Resolve(ctx, pending[0].ID, false, "desktop"));
  EXPECT_EQ(reasonOf(adm->Escalate(ctx, &s, {"write", "/etc/hosts", "protected_path"})), "local_confirmation_denied");
  // Approved: allowed once.
  EXPECT_EQ(reasonOf(adm->Escalate(ctx, &s, {"read", "/srv/data", "outside_folder"})), "local_confirmation_required");
  pending = gate->List(ctx).value();
  ASSERT_EQ(pending.size(), 1u);
  ASSERT_FALSE(gate->Resolve(ctx, pending[0].ID, true, "desktop"));
  EXPECT_FALSE(adm->Escalate(ctx, &s, {"read", "/srv/data", "outside_folder"}));
  auto esc = Records("escalation");
  ASSERT_EQ(esc.size(), 4u);
  EXPECT_EQ(esc[1].Str("result"), "denied");
  EXPECT_EQ(esc[3].Str("result"), "allowed");

  auto o = Opts();
  o.LocalConfirmation = false;
  auto off = Admitter::New(o).value();
  EXPECT_EQ(reasonOf(off->Escalate(ctx, &s, {"read", "/etc/x", "outside_folder"})), "workspace_boundary");
}

TEST_F(AdmitterTest, MovedFolderIsFoundByItsBookmark) {
  auto adm = Make();
  std::string before = Home() + "/work/before";
  AddFolder(RefOf('m'), before, "rw", "trusted", true);
  AddSession("sess1", RefOf('m'), JTI(1));
  std::filesystem::rename(before, Home() + "/work/after");

  auto s = adm->Admit(ctx, KindTransfer, Cloud("sess1"));
  ASSERT_TRUE(s) << s.error().message();
  std::string after = std::filesystem::canonical(Home() + "/work/after").string();
  EXPECT_EQ(s->Folder.Root, after);
  EXPECT_TRUE(Records().back().Get("folder_moved")->boolean());
  auto row = store::FolderByRef(*db, ctx, RefOf('m')).value();
  EXPECT_EQ(row.Path, after);
  ASSERT_TRUE(row.Bookmark);
  EXPECT_EQ(ResolveBookmark(*row.Bookmark)->Path, after);

  ASSERT_TRUE(adm->Admit(ctx, KindTransfer, Cloud("sess1")));
  EXPECT_EQ(Records().back().Get("folder_moved"), nullptr);
  EXPECT_EQ(st->updates, 1) << "the next admission is a cache hit";

  // Gone without a trace: the bookmark cannot be resolved.
  std::filesystem::remove_all(Home() + "/work");
  EXPECT_EQ(Reason(adm->Admit(ctx, KindTransfer, Cloud("sess1"))), "workspace_unavailable");
  EXPECT_EQ(Records().back().Str("cause"), "folder_bookmark");
}

TEST_F(AdmitterTest, LinkedFolderPathIsRewrittenAndNewInodeMisses) {
  auto adm = Make();
  std::filesystem::create_directories(Home() + "/real");
  std::filesystem::create_directory_symlink(Home() + "/real", Home() + "/link");
  AddFolder(RefOf('l'), Home() + "/link", "rw", "trusted", true);  // its bookmark proves where the link leads
  AddSession("sess1", RefOf('l'), JTI(1));
  auto s = adm->Admit(ctx, KindTransfer, Cloud("sess1"));
  ASSERT_TRUE(s);
  std::string real = std::filesystem::canonical(Home() + "/real").string();
  EXPECT_EQ(s->Folder.Root, real);
  EXPECT_EQ(store::FolderByRef(*db, ctx, RefOf('l'))->Path, real);
  EXPECT_EQ(st->updates, 1);

  // Deleted and made again: a new inode, resolved again (same path, no move).
  std::filesystem::remove(real);
  std::filesystem::create_directory(real);
  ASSERT_TRUE(adm->Admit(ctx, KindTransfer, Cloud("sess1")));
  EXPECT_EQ(st->updates, 1);
  // In the Trash: refused.
  std::filesystem::create_directories(Home() + "/.Trash");
  std::filesystem::rename(real, Home() + "/.Trash/real");
  std::filesystem::create_directory_symlink(Home() + "/.Trash/real", real);
  EXPECT_FALSE(adm->Admit(ctx, KindTransfer, Cloud("sess1")));
  EXPECT_EQ(Records().back().Str("cause"), "folder_trashed");
}

// A command in an outer registered folder puts a link where an inner one
// was: the inner registration, with its mode and trust, does not follow it.
TEST_F(AdmitterTest, ALinkAtARegisteredFolderPathIsRefusedAsMoved) {
  auto adm = Make();
  std::filesystem::create_directories(Home() + "/work/b");
  std::filesystem::create_directories(Home() + "/other-project");
  const std::string home = std::filesystem::canonical(Home()).string();
  const std::string work = home + "/work", b = work + "/b", kept = work + "/b-kept", other = home + "/other-project";
  AddFolder(RefOf('w'), work, "rw", "trusted", true);
  AddFolder(RefOf('b'), b, "rw", "trusted", true);
  AddSession("sess1", RefOf('b'), JTI(1));
  auto s = adm->Admit(ctx, KindTransfer, Cloud("sess1"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Folder.Root, b);

  // Renamed, with a link in its place: found where its identity is.
  std::filesystem::rename(b, kept);
  std::filesystem::create_directory_symlink(other, b);
  s = adm->Admit(ctx, KindTransfer, Cloud("sess1"));
  ASSERT_TRUE(s) << Records().back().Str("cause");
  EXPECT_EQ(s->Folder.Root, kept);
  EXPECT_EQ(store::FolderByRef(*db, ctx, RefOf('b'))->Path, kept);

  // Gone, with a link in its place: refused as moved; the row keeps its path.
  std::filesystem::remove_all(kept);
  std::filesystem::create_directory_symlink(other, kept);
  EXPECT_EQ(Reason(adm->Admit(ctx, KindTransfer, Cloud("sess1"))), "workspace_unavailable");
  EXPECT_EQ(Records().back().Str("cause"), "folder_bookmark");
  EXPECT_EQ(store::FolderByRef(*db, ctx, RefOf('b'))->Path, kept);
  EXPECT_EQ(st->updates, 1);

  // Without a bookmark nothing proves a new place.
  AddFolder(RefOf('n'), b);
  AddSession("sess2", RefOf('n'), JTI(2));
  EXPECT_EQ(Reason(adm->Admit(ctx, KindTransfer, Cloud("sess2"))), "workspace_unavailable");
  EXPECT_EQ(Records().back().Str("cause"), "folder_unavailable");
  EXPECT_EQ(store::FolderByRef(*db, ctx, RefOf('n'))->Path, b);
}

#ifdef __linux__
// Kernel, device and boot folders are no session folders, wherever they are
// reached from; tmpfs and /var folders stay usable.
TEST_F(AdmitterTest, PseudoFileSystemAndSystemRootsAreRefused) {
  auto adm = Make();
  std::filesystem::create_directories(Home() + "/links");
  std::filesystem::create_directory_symlink("/proc/self", Home() + "/links/self");
  struct {
    std::string path;
    std::string cause;
  } cases[] = {
      {"/proc", "folder_root_refused"},         {"/proc/self", "folder_root_refused"},
      {"/proc/self/fd", "folder_root_refused"}, {Home() + "/links/self", "folder_root_refused"},
      {"/sys", "folder_root_refused"},          {"/sys/fs/cgroup", "folder_root_refused"},
      {"/dev", "folder_root_refused"},          {"/dev/shm", "folder_root_refused"},
      {"/run", "folder_root_refused"},          {"/run/user", "folder_root_refused"},
      {"/boot", "folder_root_refused"},         {"/var/tmp", ""},
      {Home() + "/links", ""},
  };
  char c = 'a';
  for (const auto& k : cases) {
    SCOPED_TRACE(k.path);
    std::error_code ec;
    if (!std::filesystem::is_directory(k.path, ec)) continue;  // this machine lacks it
    std::string ref = RefOf(c), id = std::string("sess-") + c;
    ++c;
    store::Folder f{.IdemKey = "idem-" + ref, .Ref = ref, .ProjectID = "prj_1", .Name = "f", .Path = k.path,
                    .Scope = "project", .Mode = "rw", .Trust = "trusted", .State = "active", .OwnerUserID = "usr_1"};
    ASSERT_FALSE(store::PutFolder(*db, ctx, f));
    AddSession(id, ref, JTI(c));
    auto s = adm->Admit(ctx, KindTransfer, Cloud(id));
    if (k.cause.empty()) {
      EXPECT_TRUE(s) << Records().back().Str("cause");
    } else {
      EXPECT_EQ(Reason(s), "workspace_unavailable");
      EXPECT_EQ(Records().back().Str("cause"), k.cause);
    }
  }

  // Judged by the file system's type, not the name: proc mounted in a
  // private mount namespace at a home folder path is refused too.
  std::string mnt = Home() + "/mnt";
  std::filesystem::create_directories(mnt);
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("proc", mnt.c_str(), "proc", 0, nullptr) != 0)
      ::_exit(77);
    ::_exit(CheckRoot(mnt, PrivateDirs{.Home = Home()}, false) ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no private mount namespace here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "a proc mount outside /proc was accepted";
  EXPECT_FALSE(CheckRoot(mnt, PrivateDirs{.Home = Home()}, false)) << "the plain folder stays allowed";
}
#endif

TEST_F(AdmitterTest, RenewalBindsAReissuedGrantAndPruneEndsTheBinding) {
  auto adm = Make();
  AddFolder(RefOf('a'), Home() + "/proj");
  AddSession("sess1", RefOf('a'), JTI(1), "rw", 11 * 3600);
  AddSession("far", RefOf('a'), JTI(2), "rw", 13 * 3600);
  ASSERT_TRUE(adm->Admit(ctx, KindTransfer, Cloud("sess1")));
  ASSERT_TRUE(adm->Admit(ctx, KindTransfer, Cloud("far")));

  // Not re-issued yet: nothing happens, nothing is written.
  adm->renewGrants(ctx);
  EXPECT_EQ(contexts.Calls("sess1"), 2);
  EXPECT_EQ(contexts.Calls("far"), 1) << "13 hours ahead is not looked at";
  EXPECT_TRUE(Records("grant renewed").empty());

  // Re-issued: the worker's minute tick renews it.
  contexts.SetGrant("sess1", Token(Claims(RefOf('a'), JTI(3), "rw", 20 * 3600)));
  base::TaskGroup g;
  ASSERT_FALSE(g.Go([&](const base::Context& c) { adm->Run(c); }));
  // One minute tick: the worker's wait, then its next one, armed before the
  // renewal runs; the renewal's record ends it.
  auto tick = clock.WaitTimer(renewEvery);
  ASSERT_TRUE(tick);
  clock.AdvanceTo(tick->Due);
  for (int i = 0; i < 2000 && Records("grant renewed").empty(); ++i) std::this_thread::sleep_for(5ms);
  g.Cancel();
  g.Wait();
  auto renewed = Records("grant renewed");
  ASSERT_EQ(renewed.size(), 1u);
  EXPECT_EQ(renewed[0].Str("grant.jti_hash"), obs::JTIHash(JTI(3)));
  auto s = adm->Admit(ctx, KindTransfer, Cloud("sess1"));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->Grant.JTI, JTI(3)) << "the next admission uses the renewed grant";

  // A session the platform no longer knows: logged once, never again.
  contexts.SetScript("far", {.Err = qevexecutor::ErrSessionContextNotFound});
  clock.Advance(2h);
  adm->renewGrants(ctx);
  adm->renewGrants(ctx);
  EXPECT_EQ(Records("grant renewal stopped").size(), 1u);
  EXPECT_TRUE(adm->isGone("far"));

  // Expired: refused as revoked; pruned an hour later, then grant_expired.
  contexts.SetScript("far", {});
  clock.Advance(11h + 1s);
  EXPECT_FALSE(adm->Admit(ctx, KindTransfer, Cloud("far")));
  EXPECT_EQ(Records().back().Str("cause"), "session_revoked");
  adm->prune(ctx);
  EXPECT_TRUE(Records("grants pruned").empty()) << "kept for an hour";
  clock.Advance(1h);
  adm->prune(ctx);
  ASSERT_EQ(Records("grants pruned").size(), 1u);
  EXPECT_FALSE(adm->Admit(ctx, KindTransfer, Cloud("far")));
  EXPECT_EQ(Records().back().Str("cause"), "grant_expired");
}

TEST_F(AdmitterTest, VerifyMCPWithoutAdmitter) {
  auto r = VerifyMCP(nullptr, ctx, "sess1", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(GrantCause(r.error()), "grant_invalid");
}

}  // namespace
}  // namespace ostrel::admission::testing
