#include "qev-executor-sdk/channel/messages.h"

#include <gtest/gtest.h>

#include "qev-executor-sdk/channel/records.h"

namespace qevexecutor {
namespace {

namespace json = base::json;

json::RawValue raw(std::string_view s) { return json::RawValue::From(s).value(); }

TEST(RPCErrorTest, TextAndDetailThroughWrapping) {
  base::Error err = base::Wrap(NewRPCError(-32012, "capability_unavailable", JSONRPCErrorData{.Capability = "agent"}),
                               "handler");
  EXPECT_EQ(err.message(), "handler: qevexecutor: json-rpc error -32012: capability_unavailable");
  const RPCError* rpc = base::As<RPCError>(err);
  ASSERT_NE(rpc, nullptr);
  EXPECT_EQ(rpc->Code, -32012);
  EXPECT_EQ(rpc->Message, "capability_unavailable");
  ASSERT_TRUE(rpc->Data);
  EXPECT_EQ(rpc->Data->Capability, "agent");
}

TEST(EnvelopeTest, BytesInWireOrder) {
  EXPECT_EQ(EncodeRequest("req_1", "session.ended", json::Value{{"session_id", "s<1>"}, {"reason", "done"}}).value(),
            R"({"jsonrpc":"2.0","id":"req_1","method":"session.ended","params":{"session_id":"s\u003c1\u003e","reason":"done"}})");
  EXPECT_EQ(EncodeRequest("req_2", "executor.heartbeat", nullptr).value(),
            R"({"jsonrpc":"2.0","id":"req_2","method":"executor.heartbeat","params":null})");
  EXPECT_EQ(EncodeNotification("tool.progress", nullptr).value(),
            R"({"jsonrpc":"2.0","method":"tool.progress","params":null})");
  EXPECT_EQ(EncodeResult(raw(R"( "abc" )"), nullptr).value(), R"({"jsonrpc":"2.0","id":"abc","result":null})");
  // The id goes back byte for byte as it came.
  EXPECT_EQ(EncodeResult(raw(R"("\u0041b")"), json::Value{{"accepted", true}}).value(),
            R"({"jsonrpc":"2.0","id":"\u0041b","result":{"accepted":true}})");
  // Empty data is left out; false, empty and zero members of data too.
  EXPECT_EQ(EncodeErrorAnswer(raw(R"("x")"), {.Code = -32603, .Message = "boom", .Data = JSONRPCErrorData{}}).value(),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32603,"message":"boom","data":{}}})");
  EXPECT_EQ(EncodeErrorAnswer(raw(R"("x")"), {.Code = -32601, .Message = "unknown method a"}).value(),
            R"({"jsonrpc":"2.0","id":"x","error":{"code":-32601,"message":"unknown method a"}})");
  EXPECT_EQ(json::Encode(ToJSON(JSONRPCErrorData{.Retryable = true, .Reason = "retry_later", .ExpectedSequence = 7}))
                .value(),
            R"({"retryable":true,"reason":"retry_later","expected_sequence":7})");
  // A value that cannot be encoded fails instead of writing half a frame.
  EXPECT_FALSE(EncodeResult(raw(R"("x")"), json::Value(std::nan(""))).has_value());
}

TEST(InboundTest, DecodeAndClassify) {
  struct Case {
    const char* frame;
    bool ok;
    FrameKind kind;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":"r1","method":"tool.call","params":{"a":1}})", true, FrameKind::Request},
      {R"({"jsonrpc":"2.0","id":7,"method":"tool.call"})", false, FrameKind::Neither},
      {R"({"jsonrpc":"2.0","id":{"a":1},"result":{}})", false, FrameKind::Neither},
      {R"({"jsonrpc":"2.0","id":null,"method":"session.status"})", true, FrameKind::Notification},
      {R"({"jsonrpc":"2.0","method":"executor.close"})", true, FrameKind::Notification},
      {R"({"jsonrpc":"2.0","id":"req_1","result":{"ok":true}})", true, FrameKind::Answer},
      {R"({"jsonrpc":"2.0","id":"req_1","error":{"code":-1,"message":"m"}})", true, FrameKind::Answer},
      {R"({"jsonrpc":"2.0"})", true, FrameKind::Neither},
      {R"(not json)", false, FrameKind::Neither},
      {R"([1,2])", false, FrameKind::Neither},
      {R"({"method":5,"id":"x"})", false, FrameKind::Neither},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.frame);
    auto in = DecodeInbound(c.frame);
    ASSERT_EQ(in.has_value(), c.ok) << (in ? "" : in.error().message());
    if (c.ok) {
      EXPECT_EQ(Classify(*in), c.kind);
    }
  }
  auto in = DecodeInbound(R"({"id":"r\u0031","method":"m","params": {"b" : [1, 2]},"result":null})").value();
  EXPECT_EQ(in.ID->bytes(), R"("r\u0031")");
  EXPECT_EQ(in.Params.bytes(), R"({"b" : [1, 2]})");  // kept as received
  EXPECT_TRUE(in.Result.IsNull());
  auto ans = DecodeInbound(R"({"id":"a","error":{"code":-32009,"message":"busy","data":{"retryable":true}}})").value();
  ASSERT_TRUE(ans.Error && ans.Error->Data);
  EXPECT_EQ(ans.Error->Code, -32009);
  EXPECT_TRUE(ans.Error->Data->Retryable);
  EXPECT_TRUE(DecodeInbound(R"({"id":"a"})").value().Result.empty());
}

TEST(RecordsTest, DesktopControlCommandWireFormAndLenientDecoding) {
  DesktopControlCommand full{.SessionID = "scr_1", .Action = "grant", .MachineID = "m1", .Epoch = 18446744073709551615u,
                             .LeaseID = "l1", .Identity = "ann", .InputKey = "k", .ExpiresAtMS = -5, .TTLMS = 9};
  EXPECT_EQ(json::Encode(ToJSON(full)).value(),
            R"({"session_id":"scr_1","action":"grant","machine_id":"m1","epoch":18446744073709551615,)"
            R"("lease_id":"l1","identity":"ann","input_key":"k","expires_at_ms":-5,"ttl_ms":9})");
  // Empty and zero optional members are left out; the others always written.
  EXPECT_EQ(json::Encode(ToJSON(DesktopControlCommand{.Action = "release"})).value(),
            R"({"session_id":"","action":"release","machine_id":"","epoch":0,"lease_id":""})");
  DesktopControlCommand back;
  ASSERT_FALSE(DecodeJSON(ToJSON(full), back));
  EXPECT_EQ(back, full);

  struct Case {
    const char* params;
    bool ok;
    std::string action;
    int64_t expires;
  };
  const Case cases[] = {
      {R"({"action":"renew","expires_at_ms":5})", true, "renew", 5},
      // Names without regard to case; the last match wins; unknown members ignored.
      {R"({"ACTION":"grant","Expires_At_MS":7,"extra":[1]})", true, "grant", 7},
      {R"({"action":"grant","Action":"release"})", true, "release", 0},
      {R"({"Action":"release","action":"grant"})", true, "grant", 0},
      // null members keep the zero value; null params is an empty command.
      {R"({"action":null})", true, "", 0},
      {R"(null)", true, "", 0},
      {R"({"action":1})", false, "", 0},
      {R"({"epoch":-1})", false, "", 0},
      {R"({"expires_at_ms":"5"})", false, "", 0},
      {R"({"ttl_ms":1.5})", false, "", 0},
      {R"([])", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.params);
    DesktopControlCommand cmd;
    base::Error err = DecodeJSON(json::Parse(c.params, 1024).value(), cmd);
    ASSERT_EQ(!err, c.ok) << err.message();
    if (!c.ok) continue;
    EXPECT_EQ(cmd.Action, c.action);
    EXPECT_EQ(cmd.ExpiresAtMS, c.expires);
  }
}

TEST(MethodTableTest, RowsAndFallback) {
  const auto& m = Methods();
  ASSERT_EQ(m.size(), 52u);
  int v1 = 0, v11 = 0;
  for (const auto& [name, spec] : m) {
    EXPECT_EQ(name, spec.Name);
    (spec.Since == ProtocolV1 ? v1 : v11)++;
  }
  EXPECT_EQ(v1, 15);
  EXPECT_EQ(v11, 37);
  EXPECT_EQ(m.at("skill.install").IdempotentBy, "skill_id+revision_id+digest");
  EXPECT_TRUE(m.at("executor.close").Notification);
  EXPECT_EQ(m.at("executor.close").Direction, Bidirectional);

  struct Case {
    const char* method;
    int64_t code;
    const char* message;
    const char* capability;
  };
  const Case cases[] = {
      {"desktop.attach", -32012, "capability_unavailable", "display.desktop"},
      {"turn.start", -32012, "capability_unavailable", "agent"},
      {"executor.register", -32601, "unknown method executor.register", nullptr},
      {"session.event_delta", -32601, "unknown method session.event_delta", nullptr},  // only this side sends it
      {"executor.close", -32601, "unknown method executor.close", nullptr},
      {"no.such", -32601, "unknown method no.such", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.method);
    JSONRPCError e = FallbackAnswer(c.method);
    EXPECT_EQ(e.Code, c.code);
    EXPECT_EQ(e.Message, c.message);
    if (c.capability) {
      EXPECT_EQ(json::Encode(ToJSON(*e.Data)).value(), std::string(R"({"capability":")") + c.capability + "\"}");
    } else {
      EXPECT_FALSE(e.Data);
    }
  }
  EXPECT_EQ(Calls.ToolsTokenRefresh.Name, "tools_token.refresh");
  EXPECT_EQ(Notifications.SessionEventDelta.Name, "session.event_delta");
  for (std::string_view n : {Calls.SessionReady.Name, Calls.WorkingLogAppend.Name, Notifications.ProcessStatus.Name})
    EXPECT_TRUE(m.contains(n)) << n;
}

TEST(HandlerErrorTest, RPCErrorKeptElseInternal) {
  JSONRPCError plain = HandlerErrorAnswer(base::Wrap(base::New("disk gone"), "read"));
  EXPECT_EQ(plain.Code, -32603);
  EXPECT_EQ(plain.Message, "read: disk gone");
  EXPECT_FALSE(plain.Data);
  JSONRPCError typed = HandlerErrorAnswer(
      base::Wrap(NewRPCError(-32001, "refused", JSONRPCErrorData{.Reason = "workspace_boundary"}), "ctx"));
  EXPECT_EQ(typed.Code, -32001);
  EXPECT_EQ(typed.Message, "refused");
  EXPECT_EQ(typed.Data->Reason, "workspace_boundary");
}

TEST(RecordsTest, ContentBlockAndRequestIDs) {
  EXPECT_EQ(json::Encode(ToJSON(ContentBlock{.Type = "text", .Text = "hi"})).value(), R"({"type":"text","text":"hi"})");
  EXPECT_EQ(json::Encode(ToJSON(ContentBlock{})).value(), R"({"type":""})");
  EXPECT_EQ(RequestID(1), "req_1");
  EXPECT_EQ(RequestID(10000), "req_10000");
}

// Tool results go out through a direct encoder: its bytes must be those of
// the record's value, whatever the fields hold.
TEST(RecordsTest, ToolResultRequestMatchesTheValueEncoding) {
  const ToolResultParams cases[] = {
      {},
      {.SessionID = "ses_1", .ToolCallID = "c1", .Outcome = "succeeded",
       .Content = {ContentBlock{.Type = "text", .Text = "hello"}}},
      {.SessionID = "s<&>", .ToolCallID = "\u2028 \"q\"", .Outcome = "failed", .IsError = true,
       .Content = {ContentBlock{.Type = "text", .Text = "bad \xff utf-8\n"},
                   ContentBlock{.Type = "image", .Data = "AAAA", .MimeType = "image/png"}},
       .DurationMS = -7,
       .Artifacts = {ArtifactRef{.ArtifactID = "a1", .MimeType = "text/plain", .SizeBytes = 3, .Digest = "d"},
                     ArtifactRef{.ArtifactID = "a2", .Name = "n", .SizeBytes = 9007199254740993, .CreatedAt = "t"}}},
      {.Outcome = "canceled", .DurationMS = 1},
  };
  for (const ToolResultParams& r : cases) {
    SCOPED_TRACE(r.ToolCallID);
    auto direct = EncodeJSON(r);
    ASSERT_TRUE(direct.has_value());
    EXPECT_EQ(*direct, json::Encode(ToJSON(r)).value());
    EXPECT_EQ(EncodeRequestEncoded("req_3", "tool.result", *direct),
              EncodeRequest("req_3", "tool.result", ToJSON(r)).value());
  }
}

}  // namespace
}  // namespace qevexecutor
