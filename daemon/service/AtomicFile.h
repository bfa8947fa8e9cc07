#pragma once
// Replaces a file's content so that a crash, a full disk or a failed write
// never leaves it half-written: the old content stays until the new one is
// safely on disk.

#include <sys/types.h>

#include <string>
#include <vector>

namespace kovrel {

// Writes `content` to a new file beside `path` with `mode`, syncs it, renames
// it over `path` and syncs the directory. On failure the old file is left as it
// was, the temporary file is removed, and the result is the errno of the step
// that failed (0 on success).
int write_file_atomically(const std::string& path, const std::string& content, mode_t mode);

// Removes the temporary files that writes to `path` interrupted by a crash or
// a kill left behind (they may hold secrets); returns the paths removed.
std::vector<std::string> remove_leftover_temporaries(const std::string& path);

}  // namespace kovrel
