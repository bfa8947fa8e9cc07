#include "client/ControlExchange.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <iostream>

#include <CLI/CLI.hpp>

#include "client/ExchangeLimitError.h"
#include "client/Globals.h"
#include "client/MissingNames.h"
#include "client/ReplyLimits.h"
#include "client/RequestWriter.h"
#include "client/SocketExchange.h"
#include "client/TerminalText.h"

namespace cli {

const char* const control_socket_path = "/var/tmp/vantor.kovrel/control";
const char* const kReplyEnd = "</kovrel>";

namespace {

std::string element_text(pugi::xml_node element) {
    return escape_control_characters_keeping_lines(element.text().get());
}

// Text that ends with a line end as it is, other text with one added.
void print_as_lines(std::ostream& stream, const std::string& text) {
    stream << escape_control_characters_keeping_lines(text);
    if (text.empty() || text.back() != '\n') stream << '\n';
}

// Sends the request and gives the raw reply; a request too large to send and
// a late or oversized reply end the run with status 1 whether or not -v was
// given.
std::string transfer(asio::streambuf& buffer) {
    try {
        return exchange_over_socket(control_socket_path, buffer, kReplyEnd, reply_limits());
    } catch (const ExchangeLimitError& error) {
        std::cout.flush();
        std::cerr << error.what() << std::endl;
        throw CLI::RuntimeError(1);
    }
}

}  // namespace

std::optional<pugi::xml_node> exchange_message(asio::streambuf& buffer, pugi::xml_document& reply,
                                               const std::vector<std::string>& names) {
    const std::string raw = transfer(buffer);
    if (verbose_count != 0) {
        std::cout << escape_control_characters_keeping_lines(raw) << '\n';
    }
    return interpret_reply(raw, reply, names);
}

std::optional<pugi::xml_node> send_request(const RequestBuilder& builder, pugi::xml_document& reply) {
    asio::streambuf buffer;
    write_request(buffer, builder);
    return exchange_message(buffer, reply);
}

std::optional<pugi::xml_node> interpret_reply(const std::string& raw, pugi::xml_document& reply,
                                              const std::vector<std::string>& names) {
    const pugi::xml_parse_result parsed = reply.load_buffer(raw.data(), raw.size());
    if (!parsed) {
        fail("Failed to parse message: %s\n", parsed.description());
    }
    const pugi::xml_node root = reply.child(kRootName);
    if (std::strcmp(root.attribute("version").value(), kProtocolVersion) != 0) {
        fail("%s", "Invalid message header.\n");
    }
    const pugi::xml_node element = root.first_child();
    if (verbose_count != 0) {
        std::cout << "command:" << element.name() << '\n';
    }
    if (std::strcmp(element.name(), "success") == 0) {
        if (!names.empty()) {
            const SplitReplyText split = split_missing_names(element.text().get(), names);
            if (!split.kept.empty()) print_as_lines(std::cout, split.kept);
            if (!split.missing.empty()) fail_with_lines(split.missing);
            return std::nullopt;
        }
        const std::string text = element_text(element);
        if (!text.empty()) {
            std::cout << text << '\n';
        }
        return std::nullopt;
    }
    if (std::strcmp(element.name(), "failure") == 0) {
        std::cout.flush();
        if (!names.empty()) {
            const std::string text = name_failure(element.text().get(), names);
            if (!text.empty()) print_as_lines(std::cerr, text);
            throw CLI::RuntimeError(1);
        }
        const std::string text = element_text(element);
        if (!text.empty()) {
            std::cerr << text << '\n';
        }
        throw CLI::RuntimeError(1);
    }
    return element;
}

void fail_with_lines(const std::vector<std::string>& lines) {
    std::cout.flush();
    for (const std::string& line : lines) {
        print_as_lines(std::cerr, line);
    }
    throw CLI::RuntimeError(1);
}

void fail(const char* format, ...) {
    if (verbose_count != 0) {
        std::cout.flush();
        va_list arguments;
        va_start(arguments, format);
        std::vfprintf(stderr, format, arguments);
        va_end(arguments);
    }
    throw CLI::RuntimeError();
}

void fail_unexpected_reply(pugi::xml_node element) {
    fail("Unexpected reply type: %s\n", element.name());
}

void request_and_print_text(const TextReplyParser& parser) {
    pugi::xml_document reply;
    const std::optional<pugi::xml_node> element = send_request(build_version_request, reply);
    if (element) {
        std::cout << escape_control_characters_keeping_lines(expect_reply(parser, *element)) << '\n';
    }
}

}  // namespace cli
