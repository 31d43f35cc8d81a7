// The entry of service_desktop_test: the roles of roles_testing.h, with
// the desktop role running RunDesktop.
#include "internal/service/desktop/desktop_run.h"
#include "internal/service/roles_testing.h"

int main(int argc, char** argv) { return ostrel::service::testing::roleMain(argc, argv, ostrel::service::RunDesktop); }
