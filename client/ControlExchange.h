#pragma once

#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <asio/streambuf.hpp>
#include <pugixml.hpp>

#include "client/RequestWriter.h"

namespace cli {

// The daemon's control socket; fixed, not configurable.
extern const char* const control_socket_path;

// Marks the end of a reply.
extern const char* const kReplyEnd;

// Turns a reply element into the text a command prints; nothing when the
// element is not of the expected kind.
using TextReplyParser = std::function<std::optional<std::string>(pugi::xml_node)>;

// One request-reply exchange over the control socket. Socket errors leave as
// std::system_error. A `success` reply has its text printed and gives
// nothing; a `failure` reply or a malformed one ends the run through
// CLI::RuntimeError. Any other reply element (possibly empty) is returned.
// `names` are the connections the request names: a name the daemon does
// not know is reported on standard error as "NAME: not found" and ends the
// run with status 1 once the rest of the reply has been printed.
std::optional<pugi::xml_node> exchange_message(asio::streambuf& buffer, pugi::xml_document& reply,
                                               const std::vector<std::string>& names = {});

// The part of the exchange after the reply arrived: parses, checks the
// envelope and handles `success` and `failure`.
std::optional<pugi::xml_node> interpret_reply(const std::string& raw, pugi::xml_document& reply,
                                              const std::vector<std::string>& names = {});

// Reports each line on standard error, then ends the run with status 1.
[[noreturn]] void fail_with_lines(const std::vector<std::string>& lines);

// Writes the request with the builder and performs the exchange.
std::optional<pugi::xml_node> send_request(const RequestBuilder& builder, pugi::xml_document& reply);

// With -v prints the message on standard error; always ends the run with
// status 1 through CLI::RuntimeError.
[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

[[noreturn]] void fail_unexpected_reply(pugi::xml_node element);

// What the parser reads from a reply element; an element it does not accept
// ends the run through fail_unexpected_reply.
template <typename Parser>
auto expect_reply(const Parser& parser, pugi::xml_node element) {
    auto result = parser(element);
    if (!result) {
        fail_unexpected_reply(element);
    }
    return *std::move(result);
}

// Sends the version request and prints the text that the parser finds in
// the reply.
void request_and_print_text(const TextReplyParser& parser);

}  // namespace cli
