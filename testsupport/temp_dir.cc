// TempDir and FakeProgram are header-only (see temp_dir.h); this file keeps
// the header compiled on its own.
#include "testsupport/temp_dir.h"
