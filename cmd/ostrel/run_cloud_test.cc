// The loopback cloud of `make run` (testbin/cloud) as its own program: it
// serves only the user it runs as, seals a machine token of its own into
// each device's binding and keeps them for its next run; and a service whose
// secrets are files makes nothing under its home folder.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/net/http.h"
#include "base/process.h"
#include "internal/identity/keys.h"
#include "internal/ostrelapi/client.h"
#include "testsupport/ostrel_world.h"
#include "testsupport/temp_dir.h"

namespace ostrel::cmd {
namespace {

using namespace std::chrono_literals;
namespace crypto = base::crypto;

std::string cloudSlurp(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The fake cloud on folder, its output in a file beside it.
struct cloudRun {
  std::unique_ptr<base::Process> Proc;
  std::map<std::string, std::string> Addresses;  // OSTREL_API_URL, OSTREL_QEV_BASE_URL

  explicit cloudRun(const std::string& folder) {
    ::unlink((folder + "/addresses").c_str());
    auto out = base::fs::Open(folder + ".out", O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600).value();
    Proc = base::Process::Spawn({.Path = testsupport::FakeProgram("cloud"),
                                 .Args = {"cloud", folder},
                                 .Env = {"PATH=/usr/bin:/bin"},
                                 .Stdout = base::Stdio::FromFd(out.fd()),
                                 .Stderr = base::Stdio::FromFd(out.fd())})
               .value();
    // It writes the file whole (a rename) once both fakes listen.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
      std::istringstream lines(cloudSlurp(folder + "/addresses"));
      for (std::string l; std::getline(lines, l);)
        if (auto eq = l.find('='); eq != std::string::npos) Addresses[l.substr(0, eq)] = l.substr(eq + 1);
      if (Addresses.size() == 2) return;
      std::this_thread::sleep_for(10ms);
    }
    ADD_FAILURE() << "the cloud did not write its addresses: " << cloudSlurp(folder + ".out");
  }
  ~cloudRun() {
    (void)Proc->Signal(SIGTERM);
    (void)Proc->Wait(base::Context::Background(), 60s);
  }
  std::string API() const { return Addresses.at("OSTREL_API_URL"); }
  std::string Executor() const { return Addresses.at("OSTREL_QEV_BASE_URL"); }
};

crypto::SecretBytes newDeviceKey() {
  auto kp = crypto::Ed25519Generate().value();
  crypto::Bytes b(kp.Seed.bytes().begin(), kp.Seed.bytes().end());
  b.insert(b.end(), kp.PublicKey.begin(), kp.PublicKey.end());
  return crypto::SecretBytes(std::move(b));
}

// One device paired as the service pairs: the offer, the poll the fake
// authorizes, the completion; the machine token its binding seals.
std::string pairDevice(const cloudRun& cloud) {
  auto transport = base::http::NewCurlTransport().value();
  auto client = ostrelapi::Client::New(
                    {.BaseURL = cloud.API() + "/", .Transport = transport, .Timeout = 30s, .Clock = &base::RealClock()})
                    .value();
  const auto ctx = base::Context::Background();
  auto device = newDeviceKey();
  auto runtime = newDeviceKey();
  crypto::SecretBytes tokenPriv(crypto::RandomBytes(32).value());
  auto tokenPub = crypto::X25519PublicFromPrivate(tokenPriv.bytes()).value();
  const std::string secret = "poll-" + base::HexEncode(crypto::ByteView(crypto::RandomBytes(16).value()));
  auto offer = client->CreatePairing(
      ctx, {.RequestID = "req_" + base::HexEncode(crypto::ByteView(crypto::RandomBytes(16).value())),
            .PollSecret = secret,
            .Hostname = "host",
            .OS = "linux",
            .Device = device.bytes(),
            .Runtime = runtime.bytes(),
            .TokenKey = tokenPub});
  if (!offer) return "offer: " + offer.error().message();
  auto authorized = client->GetPairing(ctx, offer->ID, secret);
  if (!authorized || authorized->State != "authorized") return "not authorized";
  auto bound = client->CompletePairing(ctx, offer->ID, secret, authorized->ClaimBody, runtime.bytes());
  if (!bound || !bound->Binding) return "not bound";
  auto token = identity::OpenTokenSeal(tokenPriv.bytes(), bound->ID, bound->Binding->MachineID,
                                       bound->Binding->TokenSeal);
  if (!token) return "seal: " + token.error().message();
  return std::string(token->Reveal());
}

// The status of the executor's token answer to bearer.
int tokenStatus(const cloudRun& cloud, const std::string& bearer) {
  auto transport = base::http::NewCurlTransport().value();
  base::http::Request r;
  r.Method = "POST";
  r.URL = cloud.Executor() + "/api/v1/executors/token";
  r.Header.Set("Authorization", "Bearer " + bearer);
  r.SetBody("{}");
  auto resp = transport->Do(base::Context::Background(), std::move(r));
  return resp ? resp->Status : -1;
}

TEST(RunCloud, EachDeviceGetsATokenOfItsOwn) {
  testsupport::TempDir tmp;
  const std::string folder = tmp.Join("cloud");
  std::string first, second;
  {
    cloudRun cloud(folder);
    ASSERT_EQ(cloud.Addresses.size(), 2u);
    first = pairDevice(cloud);
    second = pairDevice(cloud);
    ASSERT_TRUE(first.starts_with("mt-")) << first;
    ASSERT_TRUE(second.starts_with("mt-")) << second;
    EXPECT_NE(first, second);
    EXPECT_EQ(tokenStatus(cloud, first), 200);
    EXPECT_EQ(tokenStatus(cloud, second), 200);
    EXPECT_EQ(tokenStatus(cloud, "mt-00000000000000000000000000000000"), 401);
    // Both bindings are kept for the next run.
    bool kept = false;
    for (auto until = std::chrono::steady_clock::now() + 60s; !kept && std::chrono::steady_clock::now() < until;) {
      const std::string state = cloudSlurp(folder + "/state.json");
      kept = state.find(first) != std::string::npos && state.find(second) != std::string::npos;
      if (!kept) std::this_thread::sleep_for(10ms);
    }
    EXPECT_TRUE(kept) << cloudSlurp(folder + "/state.json");
  }
  struct stat st{};
  ASSERT_EQ(::stat((folder + "/state.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto state = base::json::Parse(cloudSlurp(folder + "/state.json"), 1 << 20).value();
  EXPECT_FALSE(state.contains("token")) << "no machine token shared by every binding";

  cloudRun again(folder);
  ASSERT_EQ(again.Addresses.size(), 2u);
  EXPECT_EQ(tokenStatus(again, first), 200);
  EXPECT_EQ(tokenStatus(again, second), 200);
}

// One request over a plain TCP connection to url ("http://127.0.0.1:<port>")
// from a child running as uid (its socket that user's); the answer's status,
// or -1.
int statusAs(uid_t uid, const std::string& url, const std::string& method, const std::string& path) {
  const std::string host = url.substr(std::string_view("http://").size());
  const auto colon = host.rfind(':');
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(std::stoi(host.substr(colon + 1))));
  ::inet_pton(AF_INET, host.substr(0, colon).c_str(), &addr.sin_addr);
  const std::string req = method + " " + path + " HTTP/1.1\r\nHost: " + host +
                          "\r\nAuthorization: Bearer x\r\nContent-Type: application/json\r\n"
                          "Content-Length: 2\r\nConnection: close\r\n\r\n{}";
  int fds[2];
  if (::pipe(fds) != 0) return -1;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (uid != ::geteuid() && (::setresgid(uid, uid, uid) != 0 || ::setresuid(uid, uid, uid) != 0)) ::_exit(2);
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s < 0 || ::connect(s, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) ::_exit(3);
    if (::write(s, req.data(), req.size()) != static_cast<ssize_t>(req.size())) ::_exit(4);
    char buf[512];
    for (ssize_t n; (n = ::read(s, buf, sizeof buf)) > 0;)
      if (::write(fds[1], buf, static_cast<size_t>(n)) != n) ::_exit(5);
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string answer;
  char buf[512];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, static_cast<size_t>(n));
  ::close(fds[0]);
  int wst = 0;
  ::waitpid(pid, &wst, 0);
  if (!WIFEXITED(wst) || WEXITSTATUS(wst) != 0 || !answer.starts_with("HTTP/1.1 ")) return -1;
  return std::stoi(answer.substr(9, 3));
}

TEST(RunCloud, RefusesAnotherLocalUser) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as a second user";
  testsupport::TempDir tmp;
  cloudRun cloud(tmp.Join("cloud"));
  ASSERT_EQ(cloud.Addresses.size(), 2u);
  constexpr uid_t other = 4242;
  struct Case {
    std::string name;
    std::string url;
    std::string method;
    std::string path;
    int ownerStatus;  // the fake's own answer to the owner's unsigned request
  } cases[] = {
      {"pairing offer", cloud.API(), "POST", "/v1/devices/pairings", 401},
      {"pairing poll", cloud.API(), "GET", "/v1/devices/pairings/pair_1", 404},
      {"grant keys", cloud.API(), "GET", "/v1/session-grants/jwks", 200},
      {"executor token", cloud.Executor(), "POST", "/api/v1/executors/token", 401},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusAs(::geteuid(), c.url, c.method, c.path), c.ownerStatus);
    EXPECT_EQ(statusAs(other, c.url, c.method, c.path), 403);
  }
  // The other user's offer left nothing to bind: the owner's first offer is
  // still the first.
  const std::string out = cloudSlurp(tmp.Join("cloud.out"));
  EXPECT_EQ(out.find("cloud: pairing"), std::string::npos) << out;
}

// A service whose configuration keeps its secrets in files and names every
// folder, as `make run` writes it: nothing appears under its home folder.
TEST(RunCloud, FileCredentialsMakeNothingUnderHome) {
  testsupport::OstrelWorld w({.Program = OSTREL_BIN, .WriteConfig = false});
  const std::string root = w.Root();
  for (const char* d : {"/sessions", "/tasks"}) ASSERT_EQ(::mkdir((root + d).c_str(), 0700), 0);
  {
    const std::string cfg = w.DataDir() + "/config.json";
    std::ofstream(cfg) << R"({"run_dir":")" << w.RunDir() << R"(","log_dir":")" << w.LogDir()
                       << R"(","session_files_root":")" << root << R"(/sessions","task_root":")" << root
                       << R"(/tasks","credential_store":"file","local_brain":false})";
    ASSERT_EQ(::chmod(cfg.c_str(), 0600), 0);
  }
  auto svc = testsupport::OstrelService::Start(w);
  ASSERT_TRUE(svc.has_value()) << svc.error().message();
  EXPECT_EQ((*svc)->Stop().value_or(-1), 0) << (*svc)->Stderr();
  std::vector<std::string> made;
  for (const auto& e : std::filesystem::recursive_directory_iterator(w.Home())) made.push_back(e.path().string());
  EXPECT_TRUE(made.empty()) << made.front();
}

}  // namespace
}  // namespace ostrel::cmd
