#include "service/ServiceLoop.h"

#include <csignal>
#include <memory>

#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>

#include "engine/crypto/RsaKeysProvider.h"
#include "engine/log/Log.h"
#include "service/ControlServer.h"
#include "service/ExceptionText.h"
#include "service/HeldSignals.h"
#include "service/Manager.h"
#include "service/Options.h"
#include "service/SessionFile.h"

namespace kovrel {
namespace {

constexpr int kSocketFailure = 107;
constexpr int kServiceFailure = 1;

enum class RunEnd { stop, restart };

// Runs the loop until a signal stops it; the service's signals are let in only
// while it waits. An exception that escapes a handler is logged and the loop
// goes on serving.
void serve(asio::io_context& loop) {
    for (;;) {
        try {
            HeldSignals::Release();
            loop.run();
            HeldSignals::Hold();
            return;
        } catch (...) {
            HeldSignals::Hold();
            log_message(kLogErr, "main", "Unexpected error in the main loop: %s", current_exception_text());
        }
    }
}

// One run: build, serve until a signal, save or not, stop, tear down. The
// locals are declared in building order, so they go in the reverse order.
int run_once(RunEnd& end, const std::function<void()>& serving) {
    bool restart_requested = false;

    // Its key thread starts with the service's signals held, like every thread of the run.
    Manager manager(std::make_shared<RsaKeysProvider>(unsigned_option("rsa-cache-size")),
                    session_file_path());
    // Before anything from the session starts: a second daemon must give up
    // without touching the ports of the one that serves the socket.
    std::string problem = ControlServer::PrepareSocketPath(control_socket_path);

    // The main loop's own descriptors (taken by its signal set and the
    // server's acceptor) come before the session's connections can use them
    // all. The signals stay held until the loop runs, so one sent meanwhile
    // waits for it.
    asio::io_context loop;
    asio::signal_set signals(loop, SIGTERM, SIGINT, SIGHUP);
    signals.async_wait([&](const std::error_code& error, int number) {
        if (error) return;
        if (number == SIGHUP) restart_requested = true;
        log_message(kLogNotice, "main", "Signal #%d caught", number);
        loop.stop();
    });
    ControlServer server(loop, manager);

    if (problem.empty()) {
        load_session(manager, manager.SessionPath());
        // Clients are welcome once the session is in place.
        try {
            server.Open();
        } catch (...) {
            problem = current_exception_text();
        }
    }
    if (!problem.empty()) {
        log_message(kLogErr, "control", "Failed to create socket: %s", problem);
        manager.StopAll();
        return kSocketFailure;
    }
    server.AcceptNext();
    serving();

    serve(loop);

    if (restart_requested) {
        log_message(kLogNotice, "main", "Restarting daemon");
    } else {
        // Before the stop, so that running connections are saved as started.
        manager.SaveSession();
    }
    manager.StopAll();
    server.Close();
    end = restart_requested ? RunEnd::restart : RunEnd::stop;
    return 0;
}

}  // namespace

int run_service(const std::function<void()>& serving) {
    // Held from here to the end: see HeldSignals.
    HeldSignals::Hold();
    for (;;) {
        RunEnd end = RunEnd::stop;
        int status;
        try {
            status = run_once(end, serving);
        } catch (...) {
            log_message(kLogCrit, "main", "Service failed: %s", current_exception_text());
            return kServiceFailure;
        }
        if (status != 0 || end == RunEnd::stop) return status;
    }
}

}  // namespace kovrel
