// Peak memory of one large request body made of many small JSON members
// through the model router: the process's peak resident size before the
// request (the body already built) and after it, with the answer's status.
// Run under /usr/bin/time -v or read the printed figures.
#include <sys/resource.h>

#include <cstdio>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "base/net/http.h"
#include "base/net/httpserver.h"
#include "internal/intranet/router.h"

namespace {

namespace http = base::http;
namespace intranet = ostrel::intranet;
namespace hs = base::httpserver;

long peakKiB() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

}  // namespace

int main() {
  constexpr size_t BodyBytes = 27u * (1u << 20) + (1u << 19);  // 27.5 MiB
  std::string body = R"({"model":"device-m")";
  for (size_t i = 0; body.size() + 16 < BodyBytes; ++i) body += fmt::format(R"(,"a{}":0)", i);
  body += "}";

  hs::Options uo;
  uo.Routes.push_back({"POST", "/", [](hs::Request& req, hs::ResponseWriter& w) {
                         auto b = req.ReadBody(64u << 20);
                         (void)hs::Reply(w, 200, b ? fmt::format("{{\"got\":{}}}", b->size()) : "{}",
                                         "application/json");
                       }});
  auto upstream = std::move(*hs::NewServer(std::move(uo)));
  std::string base = upstream->URL();

  intranet::RouterOptions o;
  o.Lookup = [&](std::string_view, std::string_view) -> std::pair<intranet::Route, intranet::Kind> {
    return {intranet::Route{.SourceID = "bench", .RequestURL = base + "/chat/completions", .UpstreamModel = "u"},
            intranet::Kind::Device};
  };
  o.Gateway = [&](const base::Context&) -> base::Result<intranet::Gateway> { return intranet::Gateway{base, "k"}; };
  auto router = std::move(*intranet::NewRouter(std::move(o)));
  auto client = *http::NewCurlTransport();

  long before = peakKiB();
  http::Request q;
  q.Method = "POST";
  q.URL = router->URL() + "/chat/completions";
  router->Header(base::Context::Background(), q.Header);
  q.Header.Set("Content-Type", "application/json");
  q.SetBody(body);
  auto resp = client->Do(base::Context::Background(), std::move(q));
  int status = resp ? resp->Status : 0;
  std::string answer = resp ? http::ReadAll(*resp->Body).value_or("?") : resp.error().message();
  long after = peakKiB();
  std::printf("body %zu bytes; answer %d %.80s\npeak resident before the request %ld KiB, after %ld KiB, added %ld KiB\n",
              body.size(), status, answer.c_str(), before, after, after - before);
  router->Close();
  upstream->Close();
}
