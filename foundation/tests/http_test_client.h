#pragma once
// Moved to tests/support/http_test_client.h; kept for the tests that still
// include it from here.
#include "tests/support/http_test_client.h"
