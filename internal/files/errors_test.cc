#include "internal/files/errors.h"

#include <gtest/gtest.h>

#include "internal/admission/admitter.h"
#include "qev-executor-sdk/channel/messages.h"

namespace ostrel::files {
namespace {

TEST(ClipTest, CutsOnACharacterBoundary) {
  struct Case {
    std::string name, in;
    size_t want;
  };
  std::string ascii(1024, 'a');
  // "é" is two bytes; placed so that it straddles the 1024-byte mark.
  std::string straddle = std::string(1023, 'a') + "\xC3\xA9" + "tail";
  // "€" is three bytes, starting at 1022: cut before it.
  std::string three = std::string(1022, 'a') + "\xE2\x82\xAC" + "tail";
  std::vector<Case> cases = {
      {"short", "hello", 5},
      {"exactly the limit", ascii, 1024},
      {"one more ascii byte", ascii + "b", 1024},
      {"two-byte character across the mark", straddle, 1023},
      {"three-byte character across the mark", three, 1022},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(clip(c.in), c.in.substr(0, c.want));
  }
}

TEST(FailTest, MessageIsTheErrorTextAndIsClipped) {
  base::Error e = fail(CodeFileTooLarge, "The file is larger than the {} byte limit.", MaxFileBytes);
  ASSERT_NE(errorOf(e), nullptr);
  EXPECT_EQ(errorOf(e)->Code, "file_too_large");
  EXPECT_EQ(e.message(), "The file is larger than the 1073741824 byte limit.");
  EXPECT_EQ(failText("x", std::string(3000, 'm')).message().size(), 1024u);
}

// First match wins: a files error, a channel refusal with a reason,
// admission's temporary failure, anything else.
TEST(AsErrorTest, MapsForeignFailuresInOrder) {
  qevexecutor::JSONRPCErrorData data;
  data.Reason = "local_confirmation_required";
  base::Error rpc = qevexecutor::NewRPCError(-32001, "Confirm this on the computer (local_confirmation_required).", data);
  base::Error rpcNoReason = qevexecutor::NewRPCError(-32603, "internal");
  base::Error transient = admission::NewTransient("state database", base::New("busy"));
  struct Case {
    std::string name;
    base::Error in;
    std::string code, message;
  };
  std::vector<Case> cases = {
      {"files error, wrapped", base::Wrap(failText("digest_mismatch", "m1"), "outer"), "digest_mismatch", "m1"},
      {"refusal with reason", base::Wrap(rpc, "admit"), "local_confirmation_required",
       "Confirm this on the computer (local_confirmation_required)."},
      {"transient", transient, "spawn_failed", transient.message()},
      {"refusal without reason", rpcNoReason, "spawn_failed",
       "The file transfer could not start right now; it can be retried."},
      {"other", base::New("boom"), "spawn_failed", "The file transfer could not start right now; it can be retried."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::Error got = asError(c.in);
    ASSERT_NE(errorOf(got), nullptr);
    EXPECT_EQ(errorOf(got)->Code, c.code);
    EXPECT_EQ(got.message(), c.message);
  }
}

TEST(ReadErrorTest, RefusalBodies) {
  struct Case {
    std::string name;
    int status;
    std::string body, code, message;
  };
  std::vector<Case> cases = {
      {"409 edit_file anywhere", 409, R"({"code":"other","error":"x","hint":"use edit_file"})", "edit_unsupported",
       std::string(EditMessage)},
      {"edit_file on another status", 400, R"({"code":"edit_file","error":"no"})", "edit_file", "no"},
      {"non-json", 500, "<html>", "transfer_failed", "QEV refused the transfer (HTTP 500)."},
      {"code without message", 403, R"({"code":"forbidden"})", "forbidden", "QEV refused the transfer."},
      {"message without code", 400, R"({"error":"bad"})", "transfer_failed", "QEV refused the transfer (HTTP 400)."},
      {"long message clipped", 422, R"({"code":"c","error":")" + std::string(2000, 'q') + "\"}", "c",
       std::string(1024, 'q')},
      {"edit_file past 1 MiB is not seen", 409, std::string(maxAnswerBytes, ' ') + "edit_file", "transfer_failed",
       "QEV refused the transfer (HTTP 409)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    base::http::Response r;
    r.Status = c.status;
    r.Body = std::make_unique<base::http::StringReader>(c.body);
    base::Error e = readError(r);
    ASSERT_NE(errorOf(e), nullptr);
    EXPECT_EQ(errorOf(e)->Code, c.code);
    EXPECT_EQ(e.message(), c.message);
  }
}

TEST(DigestTest, ExactForm) {
  std::string hex(64, 'a');
  EXPECT_TRUE(validDigest("sha256:" + hex));
  for (std::string bad : {"sha256:" + std::string(64, 'A'), "sha256:" + hex.substr(1), "SHA256:" + hex,
                          " sha256:" + hex, "sha256:" + hex + "\n", "sha256:" + std::string(63, 'a') + "g"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(validDigest(bad));
  }
}

TEST(DaemonClientTest, FileURLEscapesTheProcessAsOneSegment) {
  DaemonClient c("https://q.example", [] { return std::string("t"); }, nullptr);
  EXPECT_EQ(c.fileURL("p1"), "https://q.example/api/v1/daemon/processes/p1/file");
  EXPECT_EQ(c.fileURL("a/b?c d"), "https://q.example/api/v1/daemon/processes/a%2Fb%3Fc%20d/file");
}

}  // namespace
}  // namespace ostrel::files
