/*
 * Builds paths under ZV_TEST_MEDIA_DIR and counts a file as ready only when it is regular and
 * non-empty.
 */
#include "tests/support/TestMedia.h"

#include <sys/stat.h>

namespace zvtest {

std::string mediaPath(const std::string& name) { return std::string(ZV_TEST_MEDIA_DIR) + "/" + name; }

bool mediaReady(const std::string& name) {
    struct stat st {};
    return ::stat(mediaPath(name).c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

}  // namespace zvtest
