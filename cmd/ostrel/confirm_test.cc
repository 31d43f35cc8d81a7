#include "cmd/ostrel/confirm.h"

#include <gtest/gtest.h>

#include "base/rpc_codes.h"
#include "cmd/ostrel/cmd_testing.h"

namespace ostrel::cmd {
namespace {

namespace json = base::json;
using cmdtest::Captured;
using cmdtest::FakeService;
using cmdtest::FakeTTY;
using cmdtest::kindOf;
using cmdtest::messageOf;
using cmdtest::ServiceError;

constexpr const char* netID = "cfm_0123456789abcdef";
constexpr const char* fileID = "cfm_00000000000000aa";
constexpr const char* readID = "cfm_00000000000000bb";
constexpr const char* browserID = "cfm_00000000000000cc";
constexpr const char* gateID = "cfm_abcdefghijklmnopqrstuvwxyz";

// What the service lists: extra keys it sends are dropped by the commands.
json::Value pendingAnswer() {
  return json::Value::parse(R"({"pending":[
    {"id":"cfm_0123456789abcdef","kind":"network","session_id":"sess_1","folder_ref":"lfd_a","folder_name":"app",
     "reason":"fetch \u001b[31mdeps\r \u202eevil","created_at":"2025-01-02T03:04:05.5Z","op":"","cause":"",
     "target":"","command":"curl x"},
    {"id":"cfm_00000000000000aa","kind":"file_write","session_id":"sess_2","folder_ref":"","folder_name":"",
     "reason":"Write a file","created_at":"2025-01-02T03:04:06Z","target":"/w/a.txt","write_scope":"workspace"},
    {"id":"cfm_00000000000000bb","kind":"folder_read","session_id":"sess_2","folder_name":"docs",
     "reason":"","created_at":"2025-01-02T03:04:07Z"},
    {"id":"cfm_00000000000000cc","kind":"browser_profile","session_id":"sess_3","folder_name":"",
     "reason":"","created_at":"2025-01-02T03:04:07Z"},
    {"id":"cfm_abcdefghijklmnopqrstuvwxyz","kind":"folder_trust","session_id":"","folder_ref":"lfd_b",
     "folder_name":"lfd_b","reason":"Run commands in this folder","created_at":"2025-01-02T03:04:08Z",
     "expires_at":"2025-01-02T03:14:08Z"}]})");
}

// confirm.resolve as the service checks it: each kind its own words.
base::Result<json::Value> resolveAnswer(const json::Value& p) {
  const std::string id = p.value("id", "");
  const std::string word = p.value("decision", "");
  const std::string scope = p.value("write_scope", "");
  auto invalid = [] { return ServiceError(-32602, "invalid_params", "decision is not valid"); };
  if (id == netID) {
    if (word != "deny" && word != "allow_task" && word != "allow_project") return invalid();
  } else if (id == fileID) {
    if (word != "deny" && word != "allow_once") return invalid();
    if (word == "allow_once" && scope != "workspace")
      return ServiceError(-32003, "not_found", "no pending confirmation");
  } else if (id == readID) {
    if (word != "deny") return invalid();
  } else if (id == gateID) {
    if (word != "deny" && word != "allow") return invalid();
  } else {
    return ServiceError(-32003, "not_found", "no pending confirmation");
  }
  return json::Value::object();
}

struct Confirm : ::testing::Test {
  FakeService svc;
  // The handlers reach this fixture: the service stops first.
  void TearDown() override { svc.Stop(); }
  void SetUp() override {
    svc.Handle("confirm.pending", ipc::GroupRead, [](auto&) -> base::Result<json::Value> { return pendingAnswer(); });
    svc.Handle("confirm.resolve", ipc::GroupControl, resolveAnswer);
    svc.Start();
  }
  // The decisions the service received.
  std::vector<json::Value> resolved() {
    std::vector<json::Value> out;
    for (auto& [m, p] : svc.Calls())
      if (m == "confirm.resolve") out.push_back(p);
    return out;
  }
};

TEST_F(Confirm, ListTableCleansServiceTexts) {
  Captured t;
  svc.Install(t.app);
  ASSERT_TRUE(RunConfirmList(base::Context::Background(), t.env).ok());
  EXPECT_EQ(t.Out(),
            "ID                              TYPE             SESSION  FOLDER  REQUEST                          "
            "ASKED                 EXPIRES\n"
            "cfm_0123456789abcdef            network          sess_1   app     Network: fetch ?[31mdeps? ?evil  "
            "2025-01-02T03:04:05Z  -\n"
            "cfm_00000000000000aa            file_write       sess_2   -       Write a file                     "
            "2025-01-02T03:04:06Z  -\n"
            "cfm_00000000000000bb            folder_read      sess_2   docs                                     "
            "2025-01-02T03:04:07Z  -\n"
            "cfm_00000000000000cc            browser_profile  sess_3   -                                        "
            "2025-01-02T03:04:07Z  -\n"
            "cfm_abcdefghijklmnopqrstuvwxyz  folder_trust     -        lfd_b   Run commands in this folder      "
            "2025-01-02T03:04:08Z  2025-01-02T03:14:08Z\n");
}

TEST_F(Confirm, ListJSONKeepsTheRecordAndDropsUnknownKeys) {
  Captured t(true);
  svc.Install(t.app);
  ASSERT_TRUE(RunConfirmList(base::Context::Background(), t.env).ok());
  auto v = json::Value::parse(t.Out());
  ASSERT_EQ(v["pending"].size(), 5u);
  EXPECT_FALSE(v["pending"][0].contains("command"));
  EXPECT_EQ(v["pending"][0]["created_at"], "2025-01-02T03:04:05.5Z");
  EXPECT_FALSE(v["pending"][0].contains("expires_at"));
  EXPECT_EQ(v["pending"][1]["write_scope"], "workspace");
  EXPECT_EQ(v["pending"][4]["expires_at"], "2025-01-02T03:14:08Z");
  EXPECT_EQ(t.Err(), "");
}

TEST(ConfirmEmpty, NothingWaiting) {
  for (bool asJSON : {false, true}) {
    SCOPED_TRACE(asJSON);
    FakeService svc;
    svc.Handle("confirm.pending", ipc::GroupRead,
               [](auto&) -> base::Result<json::Value> { return json::Value{{"pending", nullptr}}; });
    svc.Start();
    Captured t(asJSON);
    svc.Install(t.app);
    ASSERT_TRUE(RunConfirmList(base::Context::Background(), t.env).ok());
    EXPECT_EQ(t.Out(), asJSON ? "{\"pending\":[]}\n" : "No requests are waiting.\n");
  }
}

TEST(ConfirmAllow, EveryKindAndRefusal) {
  struct Case {
    const char* name;
    std::string id;
    bool always = false;
    std::string answer = "yes\n";
    bool tty = true;
    ipc::Class cls = ipc::Class::Terminal;
    // Expected outcome.
    int status = 0;
    std::string message;       // the error's, or the result line
    std::string sent;          // the decision sent, empty for none
    std::string promptHas;     // a line the question holds; empty: no question asked
    bool contacted = true;     // whether the service was called at all
    bool ttyOpened = true;
  };
  const Case cases[] = {
      {.name = "network, this task", .id = netID, .message = "Allowed cfm_0123456789abcdef: network for this task.",
       .sent = "allow_task", .promptHas = "  Reason:   fetch ?[31mdeps? ?evil\n"},
      {.name = "network, always", .id = netID, .always = true,
       .message = "Allowed cfm_0123456789abcdef: network for every task in this folder.", .sent = "allow_project",
       .promptHas = "  Allows:   network for every task in this folder, until it is revoked\n"},
      {.name = "answer with spaces", .id = netID, .answer = "  yes \n", .message = "Allowed cfm_0123456789abcdef: "
       "network for this task.", .sent = "allow_task", .promptHas = "  Folder:   app (lfd_a)\n"},
      {.name = "folder trust", .id = gateID,
       .message = "Allowed cfm_abcdefghijklmnopqrstuvwxyz. It applies when the task tries the same step again.",
       .sent = "allow",
       .promptHas = "  Allows:   commands in this folder from now on (the folder becomes trusted)\n"},
      {.name = "file write with its scope", .id = fileID,
       .message = "Allowed cfm_00000000000000aa. The waiting step goes on now.", .sent = "allow_once",
       .promptHas = "  Path:     /w/a.txt\n  Scope:    workspace\n"},
      {.name = "folder read only in the desktop app", .id = readID, .status = 10,
       .message = "only the Ostrel desktop app can allow this request; to refuse it, run: ostrel confirm deny "
                  "cfm_00000000000000bb"},
      {.name = "browser profile only in the desktop app", .id = browserID, .status = 10,
       .message = "only the Ostrel desktop app can allow this request; to refuse it, run: ostrel confirm deny "
                  "cfm_00000000000000cc"},
      {.name = "always on a one-time approval", .id = fileID, .always = true, .status = 2,
       .message = "--always is only for network requests"},
      {.name = "always with a gate id", .id = gateID, .always = true, .status = 2,
       .message = "--always is only for network requests", .contacted = false, .ttyOpened = false},
      {.name = "upper case", .id = "cfm_0123456789ABCDEF", .status = 2,
       .message = "the id is not valid; see: ostrel confirm list", .contacted = false, .ttyOpened = false},
      {.name = "one short", .id = "cfm_0123456789abcde", .status = 2,
       .message = "the id is not valid; see: ostrel confirm list", .contacted = false, .ttyOpened = false},
      {.name = "no terminal", .id = netID, .tty = false, .status = 10,
       .message = "allowing a request needs a terminal to confirm in", .contacted = false},
      {.name = "not a terminal connection", .id = netID, .cls = ipc::Class::Local, .status = 10,
       .message = "the service does not treat this command as running in a terminal", .contacted = false},
      {.name = "nothing waits", .id = "cfm_ffffffffffffffff", .status = 4, .message = "no pending confirmation"},
      {.name = "capital Yes", .id = netID, .answer = "Yes\n", .status = 1,
       .message = "cancelled; nothing was authorized", .promptHas = "Type yes to allow: "},
      {.name = "empty line", .id = netID, .answer = "\n", .status = 1, .message = "cancelled; nothing was authorized",
       .promptHas = "\nAllow this request from a task?\n\n  ID:       cfm_0123456789abcdef\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeService fresh;  // a call log of its own for each case
    fresh.Handle("confirm.pending", ipc::GroupRead,
                 [](auto&) -> base::Result<json::Value> { return pendingAnswer(); });
    fresh.Handle("confirm.resolve", ipc::GroupControl, resolveAnswer);
    fresh.cls = c.cls;
    fresh.Start();
    Captured t;
    fresh.Install(t.app);
    FakeTTY tty;
    tty.present = c.tty;
    tty.Install(t.app, c.answer);
    base::Error err = RunConfirmAllow(base::Context::Background(), t.env, c.id, c.always);
    EXPECT_EQ(ExitCode(err), c.status);
    if (err)
      EXPECT_EQ(messageOf(err), c.message);
    else
      EXPECT_EQ(t.Out(), c.message + "\n");
    EXPECT_EQ(tty.opens > 0, c.ttyOpened);
    const std::string prompt = tty.Written();
    if (c.promptHas.empty())
      EXPECT_EQ(prompt, "");
    else
      EXPECT_NE(prompt.find(c.promptHas), std::string::npos) << prompt;
    std::vector<json::Value> sent;
    for (auto& [m, p] : fresh.Calls())
      if (m == "confirm.resolve") sent.push_back(p);
    if (c.sent.empty()) {
      EXPECT_TRUE(sent.empty());
    } else {
      ASSERT_EQ(sent.size(), 1u);
      EXPECT_EQ(sent[0]["decision"], c.sent);
      EXPECT_EQ(sent[0]["id"], c.id);
      EXPECT_EQ(sent[0].contains("write_scope"), c.sent == "allow_once");
    }
    EXPECT_EQ(!fresh.Calls().empty(), c.contacted);
  }
}

TEST_F(Confirm, AllowJSONPrintsTheResultOnly) {
  Captured t(true);
  svc.Install(t.app);
  FakeTTY tty;
  tty.Install(t.app, "yes\n");
  ASSERT_TRUE(RunConfirmAllow(base::Context::Background(), t.env, fileID, false).ok());
  EXPECT_EQ(t.Out(), "{\"id\":\"cfm_00000000000000aa\",\"decision\":\"allow_once\"}\n");
  EXPECT_EQ(t.Err(), "");
}

TEST_F(Confirm, Deny) {
  struct Case {
    std::string id;
    bool asJSON;
    int status;
    std::string out;
  };
  const Case cases[] = {
      {readID, false, 0, "Denied cfm_00000000000000bb.\n"},
      {gateID, true, 0, "{\"id\":\"cfm_abcdefghijklmnopqrstuvwxyz\",\"decision\":\"deny\"}\n"},
      {"cfm_ffffffffffffffff", false, 4, ""},
      {"CFM_0123456789abcdef", false, 2, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    Captured t(c.asJSON);
    svc.Install(t.app);
    FakeTTY tty;
    tty.Install(t.app, "");
    base::Error err = RunConfirmDeny(base::Context::Background(), t.env, c.id);
    EXPECT_EQ(ExitCode(err), c.status) << err.message();
    EXPECT_EQ(t.Out(), c.out);
    EXPECT_EQ(tty.opens, 0);
  }
  auto sent = resolved();
  ASSERT_EQ(sent.size(), 3u);  // the malformed id never reached the service
  EXPECT_EQ(sent[0], json::Value::parse(R"({"id":"cfm_00000000000000bb","decision":"deny"})"));
}

}  // namespace
}  // namespace ostrel::cmd
