#pragma once

#include <string>

// File-system helpers of the loader facade (default cache directory and the
// configuration record's directory reset). Failures are written to the
// standard error stream and reported by the boolean result.
namespace com {
namespace xq {
namespace zvm {
namespace dizozevaver {

// The user's application data folder ($XDG_DATA_HOME, else ~/.local/share,
// plus the application folder, created 0700 with its parents), "/", then
// md5("avmdl_default_file_dir"). Empty when no home folder is known.
std::string temp_directory_path();
// The MD5 digest as 16 lower-case hexadecimal byte values without leading
// zeros, one after the other (16 to 32 characters); "" for "".
std::string md5(const std::string& text);
bool exists(const std::string& path);
bool is_directory(const std::string& path);
// Creates the one directory (mode 0700; parents are not created).
bool create_directories(const std::string& path);
// Removes the tree below path and path itself; true when it does not exist.
// Symbolic links are removed, never followed.
bool remove_all(const std::string& path);
std::string lowercaseString(const std::string& text);
bool validString(const std::string& text);

// The application folder name under the data folder ("zvvideoengine" by default).
void setApplicationFolderName(const std::string& name);

} // namespace dizozevaver
} // namespace zvm
} // namespace xq
} // namespace com
