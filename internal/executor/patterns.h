// The runner's patterns, compiled once, on first use, for the whole process.
#pragma once

namespace re2 {
class RE2;
}  // namespace re2

namespace ostrel::executor {

// A session id session.revoke accepts.
const re2::RE2& revocationSessionID();
// A skill or revision id.
const re2::RE2& skillPathID();
// A skill archive digest: "sha256:" + 64 lower-case hex digits.
const re2::RE2& digestPattern();
// A terminal session: "terminal-" + 1 to 119 of letters, digits, ".", "_", "-".
const re2::RE2& terminalSessionRE();
// The marker line that opens a platform file tool's result.
const re2::RE2& localFileHeader();

}  // namespace ostrel::executor
