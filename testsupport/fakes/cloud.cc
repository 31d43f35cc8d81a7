// cloud <folder>: the cloud on 127.0.0.1 for `make run`: the product API
// fake (every pairing offer authorized at its first poll, an empty grant key
// set, a model credential for each paired device) and the executor service
// fake (accepting the machine token the product fake seals into each binding,
// one of its own per device).
//
// Both serve only local peers of the uid the cloud runs as: it listens on
// loopback TCP, where any user of the machine could reach it, and the
// service's pairing offer carries nothing a fake could tell its owner by.
//
// <folder> keeps what later runs reuse: state.json (the two ports and the
// paired devices' keys and tokens). Once both listen it writes
// <folder>/addresses (OSTREL_API_URL=… and OSTREL_QEV_BASE_URL=… lines)
// and prints one line per event on standard output:
//   cloud: pairing pair_1 offered
//   cloud: pairing pair_1 bound to device dev_1
//   cloud: executor registered (ostrel <version> <os> <arch>)
// It ends on SIGTERM or SIGINT, or when the program that started it is gone.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <map>
#include <ranges>
#include <set>
#include <sstream>
#include <string>

#include "base/json.h"
#include "testsupport/fake_executor.h"
#include "testsupport/fake_product_api.h"

namespace {

struct saved {
  int ProductPort = 0;
  int ExecutorPort = 0;
  // The one token an earlier cloud sealed into every binding: still
  // accepted from the devices it bound, never sealed again.
  std::string LegacyToken;
  std::map<std::string, std::string> Devices;  // device id → public key (base64)
  std::map<std::string, std::string> Tokens;   // device id → its machine token
};

std::string readFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

saved load(const std::string& path) {
  saved s;
  auto v = base::json::Parse(readFile(path), 1 << 20);
  if (!v || !v->is_object()) return s;
  s.ProductPort = v->value("product_port", 0);
  s.ExecutorPort = v->value("executor_port", 0);
  s.LegacyToken = v->value("token", "");
  auto strings = [&](const char* key, std::map<std::string, std::string>& out) {
    if (auto it = v->find(key); it != v->end() && it->is_object())
      for (auto d = it->begin(); d != it->end(); ++d)
        if (d->is_string()) out[d.key()] = d->get<std::string>();
  };
  strings("devices", s.Devices);
  strings("tokens", s.Tokens);
  return s;
}

bool store(const std::string& path, const saved& s) {
  base::json::Value v = base::json::Value::object();
  v["product_port"] = s.ProductPort;
  v["executor_port"] = s.ExecutorPort;
  if (!s.LegacyToken.empty()) v["token"] = s.LegacyToken;
  v["devices"] = base::json::Value::object();
  for (const auto& [id, key] : s.Devices) v["devices"][id] = key;
  v["tokens"] = base::json::Value::object();
  for (const auto& [id, token] : s.Tokens) v["tokens"][id] = token;
  auto text = base::json::Encode(v);
  if (!text) return false;
  std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << *text << "\n";
    if (!out) return false;
  }
  ::chmod(tmp.c_str(), 0600);
  return ::rename(tmp.c_str(), path.c_str()) == 0;
}

int portOf(const std::string& url) {
  auto colon = url.rfind(':');
  return colon == std::string::npos ? 0 : std::atoi(url.c_str() + colon + 1);
}

void say(const std::string& line) {
  std::printf("cloud: %s\n", line.c_str());
  std::fflush(stdout);
}

// The model credential of a paired device: a runtime configuration naming
// the device, so the service's model keeper renews without a warning.
void serveModelCredential(testsupport::FakeProductAPI& api, const std::string& device) {
  api.Server().Handle("POST", "/v1/devices/" + device + "/model-credential",
                      [device, base = api.BaseURL()](const testsupport::RecordedRequest&,
                                                     base::httpserver::ResponseWriter& w) {
                        base::json::Value cfg = base::json::Value::object();
                        cfg["schema_version"] = 1;
                        cfg["device_id"] = device;
                        cfg["VARNEL_API_KEY"] = "vk-loopback-" + device;
                        // The service keeps only an https gateway on the product API's
                        // host and port; nothing asks it for a model under `make run`.
                        cfg["VARNEL_BASE_URL"] = "https://" + base.substr(base.find("://") + 3) + "/model";
                        cfg["HALVEX_MODEL"] = "loopback";
                        base::json::Value v = base::json::Value::object();
                        v["device_id"] = device;
                        v["runtime_config"] = std::move(cfg);
                        auto text = base::json::Encode(v);
                        (void)base::httpserver::Reply(w, 200, text ? *text : "{}", "application/json");
                      });
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: cloud <folder>\n");
    return 2;
  }
  // Blocked before any thread starts, so every thread inherits the mask and
  // the signals wait for sigtimedwait below.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  ::signal(SIGPIPE, SIG_IGN);

  const std::string dir = argv[1];
  ::mkdir(dir.c_str(), 0700);
  const std::string statePath = dir + "/state.json";
  saved st = load(statePath);

  auto listen = [](int port) { return port > 0 ? "127.0.0.1:" + std::to_string(port) : std::string(); };
  auto api = testsupport::FakeProductAPI::Start({.ListenAddr = listen(st.ProductPort), .OwnerOnly = true});
  if (!api && st.ProductPort) api = testsupport::FakeProductAPI::Start({.OwnerOnly = true});  // the old port is taken
  if (!api) {
    std::fprintf(stderr, "cloud: cannot listen: %s\n", api.error().message().c_str());
    return 1;
  }
  testsupport::FakeProductAPI* product = api->get();
  auto executorOptions = [&](int port) {
    return testsupport::FakeExecutor::Options{
        .EnvironmentKey = st.LegacyToken,
        .ListenAddr = listen(port),
        .AcceptKey = [product](std::string_view key) { return product->HoldsToken(key); },
        .OwnerOnly = true};
  };
  auto fx = testsupport::FakeExecutor::Start(executorOptions(st.ExecutorPort));
  if (!fx && st.ExecutorPort) fx = testsupport::FakeExecutor::Start(executorOptions(0));
  if (!fx) {
    std::fprintf(stderr, "cloud: cannot listen: %s\n", fx.error().message().c_str());
    return 1;
  }
  (*api)->SetAutoAuthorize(true);
  (*api)->SetTokenPerBinding(true);
  for (const auto& [id, key] : st.Devices) {
    auto t = st.Tokens.find(id);
    (*api)->AddDevice(id, key, t == st.Tokens.end() ? std::string() : t->second);
    serveModelCredential(**api, id);
  }
  (*api)->Server().Handle("GET", "/v1/session-grants/jwks",
                          [](const testsupport::RecordedRequest&, base::httpserver::ResponseWriter& w) {
                            (void)base::httpserver::Reply(w, 200, "{\"keys\":[]}", "application/json");
                          });
  (*fx)->SetFrameHook([](testsupport::FakeChannel&, std::string_view frame) {
    auto v = base::json::Parse(frame, 1 << 24);
    if (v && v->is_object() && v->value("method", "") == "executor.register") {
      const auto& e = (*v)["params"]["executor"];
      if (e.is_object())
        say("executor registered (ostrel " + e.value("version", "") + " " + e.value("os", "") + " " +
            e.value("arch", "") + ")");
    }
    return false;  // the usual answer follows
  });

  st.ProductPort = portOf((*api)->BaseURL());
  st.ExecutorPort = portOf((*fx)->BaseURL());
  if (!store(statePath, st)) return 1;
  {
    const std::string addr = dir + "/addresses";
    std::ofstream(addr + ".tmp") << "OSTREL_API_URL=" << (*api)->BaseURL() << "\nOSTREL_QEV_BASE_URL="
                                 << (*fx)->BaseURL() << "\n";
    ::rename((addr + ".tmp").c_str(), addr.c_str());
  }

  const pid_t parent = ::getppid();
  std::set<std::string> offered, bound, served(std::views::keys(st.Devices).begin(), std::views::keys(st.Devices).end());
  timespec tick{.tv_sec = 0, .tv_nsec = 100 * 1000 * 1000};
  for (;;) {
    if (sigtimedwait(&stop, nullptr, &tick) > 0) break;
    if (::getppid() != parent) break;
    // Offers and grants share one sequence, so the ids have gaps.
    for (const auto& p : (*api)->PairingRecords()) {
      if (offered.insert(p.ID).second) {
        say("pairing " + p.ID + " offered");
        // Before the authorization that names the device ("dev_" and the
        // pairing's number): the service renews the model credential the
        // moment the pairing is authorized.
        const std::string device = "dev_" + p.ID.substr(std::string_view("pair_").size());
        if (served.insert(device).second) serveModelCredential(**api, device);
      }
      if (p.State == "bound" && !p.DeviceID.empty() && bound.insert(p.ID).second) {
        say("pairing " + p.ID + " bound to device " + p.DeviceID);
        st.Devices[p.DeviceID] = p.HostPublicKey;
        st.Tokens[p.DeviceID] = p.Token;
        (void)store(statePath, st);
      }
    }
  }
  (*fx)->Close();
  (*api)->Close();
  return 0;
}
