#pragma once
// Restores a run's connections from the session file.

#include <string>

namespace kovrel {

class Manager;

// Creates every connection saved in the file at `path` and starts those saved
// as started, after removing what interrupted saves left behind. The file is
// not rewritten while it loads; a file that cannot be parsed is moved aside to
// `path` + ".broken" so that no later save destroys it. Anything at `path`
// that is not a regular file is neither read nor ever replaced.
void load_session(Manager& manager, const std::string& path);

// True, after an err line that says what stands there, when something other
// than a regular file is at `path` (a device, folder, FIFO or socket), so that
// a session may be neither loaded from nor saved to it.
bool session_path_blocked(const std::string& path);

}  // namespace kovrel
