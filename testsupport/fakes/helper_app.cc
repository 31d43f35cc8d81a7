// Stands in for the computer-use helper app's executable.
//
//   helper_app <args…>
//
// Prints one JSON object {"args": [argv…], "env": {"NAME": "value", …}} on
// standard output and exits 0.
#include <iostream>

#include "base/json.h"

extern char** environ;  // NOLINT(readability-redundant-declaration)

int main(int argc, char** argv) {
  base::json::Value out = base::json::Value::object();
  out["args"] = base::json::Value::array();
  for (int i = 0; i < argc; ++i) out["args"].push_back(argv[i]);
  out["env"] = base::json::Value::object();
  for (char** e = environ; *e != nullptr; ++e) {
    std::string kv(*e);
    size_t eq = kv.find('=');
    if (eq == std::string::npos) continue;
    out["env"][kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  auto text = base::json::Encode(out);
  std::cout << (text ? *text : std::string("{}")) << "\n";
  return 0;
}
