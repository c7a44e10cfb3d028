#pragma once
// The shared temporary folder (tests/support/temp_folder.h) under the name
// the settings tests use.

#include "tests/support/temp_folder.h"

#include <string>

struct TempFolder : test_support::temp_folder {
  std::string path = temp_folder::path().string();  // no trailing "/"
};
