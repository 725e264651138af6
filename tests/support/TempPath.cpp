/*
 * Creates a uniquely named temporary folder with mkdtemp, which replaces the six X characters, and
 * returns its canonical path.
 */
#include "support/TempPath.h"

#include <stdlib.h>

std::filesystem::path MakeTempFolder(const std::string& prefix) {
  std::string pattern = std::filesystem::temp_directory_path() / (prefix + "XXXXXX");
  if (mkdtemp(pattern.data()) == nullptr) return {};
  std::error_code ignored;
  return std::filesystem::canonical(pattern, ignored);
}
