#include "base/rpc_codes.h"
#include "internal/ipc/protocol.h"

#include <cmath>

#include <gtest/gtest.h>

namespace ostrel::ipc {
namespace {

namespace json = base::json;
namespace rpc = base::rpc;

TEST(Protocol, ErrorValue) {
  base::Error err = NewError(rpc::ipc::Conflict, "folder_exists", "the folder is already registered", true);
  EXPECT_EQ(err.message(), "ipc error -32004 folder_exists: the folder is already registered");
  const auto* e = base::As<Error>(base::Wrap(err, "add folder"));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->Code, rpc::ipc::Conflict);
  EXPECT_EQ(e->Data.Code, "folder_exists");
  EXPECT_TRUE(e->Data.Retryable);
  EXPECT_EQ(e->Data.Ref, "");
}

TEST(Protocol, LineChecks) {
  struct Case {
    std::string line;
    int code;  // 0: a good request
    std::string message;
    bool readable;
  };
  const Case cases[] = {
      {R"({"jsonrpc":"2.0","id":1,"method":"m"})", 0, "", true},
      {R"({"JSONRPC":"2.0","Id":"a","METHOD":"m","extra":[1]})", 0, "", true},
      {R"([{"jsonrpc":"2.0","id":1,"method":"m"}])", rpc::InvalidRequest, "batch requests are not supported", false},
      {R"( [1])", rpc::ParseError, "invalid JSON", false},
      {R"(7)", rpc::ParseError, "invalid JSON", false},
      {R"("text")", rpc::ParseError, "invalid JSON", false},
      {R"({"jsonrpc":"2.0",)", rpc::ParseError, "invalid JSON", false},
      {R"({"jsonrpc":"2.0","id":1,"method":5})", rpc::ParseError, "invalid JSON", false},
      {R"(null)", rpc::InvalidRequest, "not a JSON-RPC 2.0 request", true},
      {R"({"jsonrpc":"1.0","id":1,"method":"m"})", rpc::InvalidRequest, "not a JSON-RPC 2.0 request", true},
      {R"({"jsonrpc":"2.0","id":1,"method":""})", rpc::InvalidRequest, "not a JSON-RPC 2.0 request", true},
      {R"({"jsonrpc":"2.0","id":1})", rpc::InvalidRequest, "not a JSON-RPC 2.0 request", true},
      {R"({"jsonrpc":"2.0","id":null,"method":"m"})", rpc::InvalidRequest, "id must be a string or a number", true},
      {R"({"jsonrpc":"2.0","id":true,"method":"m"})", rpc::InvalidRequest, "id must be a string or a number", true},
      {R"({"jsonrpc":"2.0","id":{},"method":"m"})", rpc::InvalidRequest, "id must be a string or a number", true},
      {R"({"jsonrpc":"2.0","id":-1.5e3,"method":"m"})", 0, "", true},
      // A number the decoder cannot hold makes the line undecodable.
      {R"({"jsonrpc":"2.0","id":1e400,"method":"m"})", rpc::ParseError, "invalid JSON", false},
      {R"({"jsonrpc":"2.0","id":1,"method":"m","params":[1e400]})", rpc::ParseError, "invalid JSON", false},
      // The last "method" counts, whatever its letter case.
      {R"({"jsonrpc":"2.0","id":1,"method":"x","Method":"m"})", 0, "", true},
      {R"({"jsonrpc":"2.0","id":1,"method":"x","method":"m"})", 0, "", true},
      // Escapes in the strings are decoded.
      {R"({"jsonrpc":"2.0","id":1,"method":"m"})", 0, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ParsedLine p = ParseLine(c.line);
    EXPECT_EQ(p.Readable, c.readable);
    if (c.code == 0) {
      EXPECT_FALSE(p.Err) << p.Err.message();
      EXPECT_EQ(p.Req.Method, "m");
      continue;
    }
    const auto* e = base::As<Error>(p.Err);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
    EXPECT_FALSE(e->Data.Retryable);
  }
}

TEST(Protocol, RequestKeepsIdAndParamsBytes) {
  ParsedLine p = ParseLine(R"({"jsonrpc":"2.0","id":"7","method":"m","params":{"b":1,"a":[1, 2]}})");
  ASSERT_FALSE(p.Err);
  EXPECT_EQ(p.Req.ID.bytes(), R"("7")");
  EXPECT_EQ(p.Req.Params.bytes(), R"({"b":1,"a":[1, 2]})");
  ParsedLine n = ParseLine(R"({"jsonrpc":"2.0","method":"m"})");
  ASSERT_FALSE(n.Err);
  EXPECT_FALSE(n.Req.HasID());
  EXPECT_TRUE(n.Req.Params.empty());
  EXPECT_TRUE(IsBlank(" \t\r"));
  EXPECT_FALSE(IsBlank(" x"));
}

TEST(Protocol, Encoding) {
  auto id = json::RawValue::From("7").value();
  EXPECT_EQ(EncodeResult(id, json::Value{{"a", "<b>"}}).value(),
            "{\"jsonrpc\":\"2.0\",\"id\":7,\"result\":{\"a\":\"\\u003cb\\u003e\"}}\n");
  EXPECT_EQ(EncodeResult({}, nullptr).value(), "{\"jsonrpc\":\"2.0\",\"id\":null,\"result\":null}\n");
  EXPECT_FALSE(EncodeResult(id, json::Value(std::nan(""))));

  Error e;
  e.Code = rpc::ipc::NotFound;
  e.Message = "no such folder";
  e.Data.Code = "folder_not_found";
  e.Data.Ref = "lfd_x";
  EXPECT_EQ(EncodeError(json::RawValue::From(R"("a")").value(), e),
            "{\"jsonrpc\":\"2.0\",\"id\":\"a\",\"error\":{\"code\":-32003,\"message\":\"no such folder\","
            "\"data\":{\"code\":\"folder_not_found\",\"retryable\":false,\"ref\":\"lfd_x\"}}}\n");
  EXPECT_EQ(EncodeFailure({}, base::New("boom")),
            "{\"jsonrpc\":\"2.0\",\"id\":null,\"error\":{\"code\":-32603,\"message\":\"internal error\","
            "\"data\":{\"code\":\"internal\",\"retryable\":false}}}\n");

  EXPECT_EQ(EncodeRequest(3, "svc.x", {}), "{\"jsonrpc\":\"2.0\",\"id\":3,\"method\":\"svc.x\"}\n");
  EXPECT_EQ(EncodeEvent("task.changed", 9, json::RawValue::From("{\"n\":1}").value()),
            "{\"jsonrpc\":\"2.0\",\"method\":\"rpc.event\",\"params\":{\"event\":\"task.changed\",\"seq\":9,"
            "\"params\":{\"n\":1}}}\n");
}

TEST(Protocol, HelloRecords) {
  HelloResult r{.Protocol = "ostrel.ipc.v1", .Version = "1.2.3", .Class = "terminal", .Methods = {"a", "b"}};
  EXPECT_EQ(json::Encode(ToJSON(r)).value(),
            R"({"protocol":"ostrel.ipc.v1","version":"1.2.3","class":"terminal","methods":["a","b"],"events":[],)"
            R"("limits":{"max_line_bytes":1048576,"max_inflight":8}})");
  HelloResult back;
  ASSERT_FALSE(DecodeJSON(ToJSON(r), back));
  EXPECT_EQ(back.Methods, r.Methods);
  EXPECT_EQ(back.Limits.MaxInflight, 8u);

  EXPECT_EQ(json::Encode(ToJSON(EventsParams{})).value(), R"({"events":null})");
}

TEST(Protocol, ClientReadsAnswersAndEvents) {
  auto ans = DecodeIncoming(R"({"jsonrpc":"2.0","id":12,"result":{"ok":true}})");
  ASSERT_TRUE(ans);
  EXPECT_FALSE(ans->IsEvent);
  EXPECT_EQ(ans->ID, 12u);
  EXPECT_EQ(ans->Result.bytes(), R"({"ok":true})");

  auto err = DecodeIncoming(
      R"({"jsonrpc":"2.0","id":2,"error":{"code":-32001,"message":"no","data":{"code":"ipc_forbidden","retryable":true,"ref":"r"}}})");
  ASSERT_TRUE(err);
  ASSERT_TRUE(err->Err);
  EXPECT_EQ(err->Err->Code, rpc::ipc::Forbidden);
  EXPECT_EQ(err->Err->Data.Code, "ipc_forbidden");
  EXPECT_TRUE(err->Err->Data.Retryable);
  EXPECT_EQ(err->Err->Data.Ref, "r");

  auto ev = DecodeIncoming(
      R"({"jsonrpc":"2.0","method":"rpc.event","params":{"event":"logs.changed","seq":4,"params":[1]}})");
  ASSERT_TRUE(ev);
  EXPECT_TRUE(ev->IsEvent);
  EXPECT_EQ(ev->Event, "logs.changed");
  EXPECT_EQ(ev->Seq, 4u);
  EXPECT_EQ(ev->EventParams.bytes(), "[1]");

  for (const char* skipped : {R"({"jsonrpc":"2.0","id":"1","result":1})", R"({"jsonrpc":"2.0","id":null,"result":1})",
                              R"({"jsonrpc":"2.0","id":-1,"result":1})", R"({"jsonrpc":"2.0","result":1})",
                              R"({"method":"rpc.event","params":{"event":"x","seq":"1"}})", "[]", "garbage"}) {
    EXPECT_FALSE(DecodeIncoming(skipped)) << skipped;
  }
}

}  // namespace
}  // namespace ostrel::ipc
