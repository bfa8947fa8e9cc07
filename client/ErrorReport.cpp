#include "client/ErrorReport.h"

#include <cerrno>
#include <iostream>

#include <asio/error.hpp>

#include "client/ControlExchange.h"
#include "client/GroupCheck.h"

namespace cli {

namespace {

// A client that could not reach the daemon did not do what was asked: scripts
// must see a failure.
constexpr int kUnreachableStatus = 1;

void report_system_error(const std::error_code& code) {
    std::cout.flush();
    if (code.category() == asio::error::get_system_category()) {
        if (code.value() == EPERM || code.value() == EACCES) {
            if (user_in_product_group()) {
                std::cerr << "No permission to contact with daemon" << std::endl;
            } else {
                std::cerr << "You are not in the 'kovrel' group.\n"
                             "If you've just installed  BRL, you should re-login to apply the changes.\n"
                             "Otherwise, ask your administrator to add you to the 'kovrel' group."
                          << std::endl;
            }
            return;
        }
        // No socket and a socket nobody accepts on mean the same to a user.
        if (code.value() == ECONNREFUSED || code.value() == ENOENT) {
            std::cerr << "It seems daemon is not running.\n"
                      << "Control socket " << control_socket_path << ": " << code.message() << std::endl;
            return;
        }
    }
    std::cerr << "Internal error: " << describe_error_code(code) << std::endl;
}

}  // namespace

std::string describe_error_code(const std::error_code& code) {
    if (!code) {
        return "OK";
    }
    return "(" + std::string(code.category().name()) + ":" + std::to_string(code.value()) + ") " +
           code.message();
}

int run_reporting_errors(CLI::App& app, const std::function<void()>& body) {
    try {
        body();
        return 0;
    } catch (const CLI::ParseError& error) {
        return app.exit(error);
    } catch (const std::system_error& error) {
        report_system_error(error.code());
        return kUnreachableStatus;
    } catch (const std::exception& error) {
        std::cout.flush();
        std::cerr << "Internal error: " << error.what() << std::endl;
        return kUnreachableStatus;
    }
}

}  // namespace cli
