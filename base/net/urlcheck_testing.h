// Addresses whose host or scheme only the connecting library's own reading
// gets right (plain http and loopback, or not usable at all). Every check that decides where a credential may go runs them
// (each maps a verdict to its own errors); add a row here, not per check.
#pragma once

#include <string>
#include <vector>

namespace base::urlcheck {

enum class HostVerdict { Loopback, Remote, Unusable };

struct HostCase {
  std::string URL;
  HostVerdict Want;
};

inline const std::vector<HostCase>& PlainHostCases() {
  using enum HostVerdict;
  static const std::vector<HostCase> cases = {
      {"http://127.0.0.1:8080", Loopback},
      {"http://[::1]:9/", Loopback},
      {"http://localhost/", Loopback},
      {"HTTP://LOCALHOST:8080/", Loopback},
      {"http://[0:0:0:0:0:0:0:1]/", Loopback},
      {"http://%6cocalhost/", Loopback},
      {"http://127.0.0.1#@executor.example/", Loopback},
      {"http://127.0.0.1?@executor.example/", Loopback},
      {"http://executor.example", Remote},
      {"http://127.0.0.2/", Remote},
      {"http://[::2]/", Remote},
      // A loopback name followed by more name is another host.
      {"http://127.0.0.1.x.example/", Remote},
      {"http://127.0.0.1x/", Remote},
      {"http://localhost.x.example/", Remote},
      {"HTTP://LOCALHOST.X.EXAMPLE/", Remote},
      // The host is after the user information.
      {"http://127.0.0.1:80@executor.example/", Remote},
      {"http://localhost@executor.example/", Remote},
      {"http://127.0.0.1\\@executor.example/", Remote},
      // A trailing dot asks the resolver, not the loopback rule.
      {"http://localhost./", Remote},
      {"http://127.0.0.1./", Remote},
      {"http://[::ffff:127.0.0.2]/", Remote},
      {"http://%31%30.0.0.1/", Remote},
      {"http://[::1]x/", Unusable},
      {"http://user@127.0.0.1@executor.example/", Unusable},
      {"http://127.0.0.1:99999/", Unusable},
      {"http://127.0.0.1 .x/", Unusable},
      {std::string("http://127.0.0.1\0.x.example/", 28), Unusable},
      {"http:/127.0.0.1/", Unusable},
      {"http:///127.0.0.1/", Unusable},
      {"http://\\127.0.0.1/", Unusable},
      // Without "//" libcurl guesses plain http and reads the first word as
      // the host; one slash is read as two.
      {"evil.example:8443/x", Unusable},
      {"127.0.0.1:8080/x", Unusable},
      {"https:443/x", Unusable},
      {"HTTPS:443/x", Unusable},
      {"wss:443/", Unusable},
      {"https:/evil.example/", Unusable},
  };
  return cases;
}

}  // namespace base::urlcheck
