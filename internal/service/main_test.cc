// The entry of service_test: the roles of roles_testing.h, without the
// desktop role (the desktop tests' program has it).
#include "internal/service/roles_testing.h"

int main(int argc, char** argv) { return ostrel::service::testing::roleMain(argc, argv, nullptr); }
