#include "qev-executor-sdk/messages.h"

#include <gtest/gtest.h>

namespace qevexecutor {
namespace {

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

}  // namespace
}  // namespace qevexecutor
