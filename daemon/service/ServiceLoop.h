#pragma once

#include <functional>

namespace kovrel {

// Runs the daemon until it is told to stop; the result is the exit status.
// `serving` is called each time the control socket takes clients.
int run_service(const std::function<void()>& serving);

}  // namespace kovrel
