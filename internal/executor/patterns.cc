#include "internal/executor/patterns.h"

#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <re2/re2.h>

namespace ostrel::executor {

namespace {

struct patterns {
  re2::RE2 revocationSessionID{"^[A-Za-z0-9][A-Za-z0-9_.-]{0,127}$"};
  re2::RE2 skillPathID{"^[A-Za-z0-9][A-Za-z0-9_-]{0,127}$"};
  re2::RE2 digest{"^sha256:[0-9a-f]{64}$"};
  re2::RE2 terminalSession{"^terminal-[A-Za-z0-9._-]{1,119}$"};
  re2::RE2 localFileHeader{R"(^\[ostrel\.local_file:v1 approval=[a-z_]+ failure=[a-z_]+\]\r?(\n|$))"};

  patterns() {
    for (const re2::RE2* re : {&revocationSessionID, &skillPathID, &digest, &terminalSession, &localFileHeader}) {
      // A pattern of the program itself: a mistake in one is a broken build.
      if (!re->ok()) {
        std::fprintf(stderr, "executor: bad pattern %s: %s\n", re->pattern().c_str(), re->error().c_str());
        std::abort();
      }
    }
  }
};

const patterns& compiledPatterns() {
  static const patterns p;
  return p;
}

}  // namespace

const re2::RE2& revocationSessionID() { return compiledPatterns().revocationSessionID; }
const re2::RE2& skillPathID() { return compiledPatterns().skillPathID; }
const re2::RE2& digestPattern() { return compiledPatterns().digest; }
const re2::RE2& terminalSessionRE() { return compiledPatterns().terminalSession; }
const re2::RE2& localFileHeader() { return compiledPatterns().localFileHeader; }

}  // namespace ostrel::executor
