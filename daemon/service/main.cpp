#include <cstdio>
#include <cstring>
#include <iostream>

#include "engine/log/Log.h"
#include "engine/log/LogSinks.h"
#include "engine/serial/SerialWriteTimeout.h"
#include "service/DaemonReport.h"
#include "service/DescriptorHeadroom.h"
#include "service/Options.h"
#include "service/ProcessSetup.h"
#include "service/ServiceLoop.h"
#include "service/SignalDispositions.h"

using namespace kovrel;

namespace {

// Everything after the log is set up; the result is the exit status.
int run_daemon() {
    log_message(kLogNotice, "init", "Starting daemon (v.%s)", version_text());

    SignalDispositions signals;
    signals.Apply();
    set_daemon_umask();
    raise_open_file_limit();
    create_dir(session_file_path());
    if (!set_primary_group(option_values["group"].as<std::string>())) {
        signals.Reset();
        return 1;
    }

    const int status = run_service(report_serving);
    signals.Reset();
    return status;
}

}  // namespace

int main(int argc, char** argv) {
    const OptionsResult options = load_options(argc, argv);
    switch (options.outcome) {
        case OptionsOutcome::run:
            break;
        case OptionsOutcome::help:
        case OptionsOutcome::version:
            std::cout << options.message << std::flush;
            return 0;
        case OptionsOutcome::command_line_error:
        case OptionsOutcome::broken_config:
            // A daemon that never started must not look like a normal stop.
            std::cout << options.message << std::flush;
            return 1;
    }

    LogSink sink = daemon_log_sink;
    if (!switch_given("process")) {
        if (const int error = detach_with_report()) {
            std::fprintf(stderr, "Failed to create daemon process: %s\n", std::strerror(error));
            return error;
        }
    } else {
        sink = switch_given("systemd-log") ? systemd_sink : console_sink;
    }
    set_log_level(option_values["loglevel"].as<loglevel>().value);
    set_serial_write_timeout_ms(static_cast<uint32_t>(unsigned_option("read-timeout")));
    log_sink = sink;
    const int status = run_daemon();
    // Only a daemon that never served has anything left to report.
    report_end(status);
    return status;
}
