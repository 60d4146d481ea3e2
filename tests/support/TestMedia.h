#pragma once

#include <string>

namespace zvtest {

// Absolute path of a file that the test-media fixture made in this build tree
// (recipes in tests/media/*.list; ctest runs the fixture before any test that
// needs it). The file may be missing when a test binary runs outside ctest
// before the fixture ever ran: mediaReady() tells.
std::string mediaPath(const std::string& name);
bool mediaReady(const std::string& name);

}  // namespace zvtest
