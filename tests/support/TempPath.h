// Fresh temporary folders for tests, from any thread. Depends on no test
// framework, so the FTP server launchers use it too.
#pragma once

#include <filesystem>
#include <string>

// Makes a new, empty folder under the system's temporary folder whose name
// starts with prefix ("tkv-release-"), and returns its canonical path; an
// empty path when it cannot. The caller removes it.
std::filesystem::path MakeTempFolder(const std::string& prefix);
