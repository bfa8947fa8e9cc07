#pragma once
// Runs a step whose exceptions must go no further (a handler, a thread body,
// a step that must not keep the next from running).

#include <exception>

namespace kovrel {

// Runs `action`; what it throws is handed to `fault` as text, and nothing,
// not even what `fault` throws, is passed on.
template <typename Action, typename Fault>
void run_guarded(Action&& action, Fault&& fault) noexcept {
    try {
        action();
    } catch (const std::exception& e) {
        try {
            fault(e.what());
        } catch (...) {
        }
    } catch (...) {
        try {
            fault("unknown exception");
        } catch (...) {
        }
    }
}

}  // namespace kovrel
