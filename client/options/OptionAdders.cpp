#include "client/options/OptionAdders.h"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <iterator>

#include "client/AccessRule.h"
#include "client/options/LiteralValues.h"
#include "kovrel/BaudRateList.h"

namespace cli {

namespace {

constexpr unsigned long kLargestPort = 65535;

// Decimal digits only: the daemon's own reading would also take a sign,
// blanks or trailing letters.
bool is_port_number(const std::string& text) {
    if (text.empty()) return false;
    unsigned long value = 0;
    for (const char c : text) {
        if (!std::isdigit(static_cast<unsigned char>(c))) return false;
        value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value > kLargestPort) return false;
    }
    return value != 0;
}

// The speeds kovreld can put on a port, from the list its own table is made of.
#define KOVREL_RATE_VALUE(rate) rate,
constexpr uint32_t kBaudRates[] = {KOVREL_BAUD_RATES(KOVREL_RATE_VALUE)};
#undef KOVREL_RATE_VALUE

std::string baud_rate_names() {
    std::string names;
    for (const uint32_t rate : kBaudRates) {
        names += (names.empty() ? "" : ", ") + std::to_string(rate) + (rate == 0 ? " (hang up)" : "");
    }
    return names;
}

// The daemon splits at the last colon and drops the brackets of "[::1]".
bool is_remote_endpoint(const std::string& text) {
    const std::size_t colon = text.rfind(':');
    if (colon == std::string::npos || !is_port_number(text.substr(colon + 1))) return false;
    const std::string host = text.substr(0, colon);
    return !host.empty() && host != "[]";
}

}  // namespace

CLI::Option* add_value_option(CLI::App* app, const std::string& names, const std::string& help) {
    return app->add_option(names, help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
}

CLI::Option* add_number_option(CLI::App* app, const std::string& names, const std::string& help) {
    // The request's conversion turns an empty value into 0, which switches
    // most of these settings off: an unset shell variable must not do that.
    // Ranged options are refused here too, so every number says it alike.
    const CLI::Validator present(
        [](const std::string& text) -> std::string { return text.empty() ? "\"\" is not a number" : ""; },
        "");
    return add_value_option(app, names, help)->check(present);
}

CLI::Option* add_milliseconds_option(CLI::App* app, const std::string& names, const std::string& help) {
    return add_number_option(app, names, help)->type_name("milliseconds");
}

CLI::Option* add_seconds_option(CLI::App* app, const std::string& names, const std::string& help) {
    return add_range_with_unit(add_number_option(app, names, help));
}

CLI::Option* add_range_with_unit(CLI::Option* option) {
    return option->check(CLI::Range(1, 32767).description(""))->type_name("seconds");
}

CLI::Option* add_peers_option(CLI::App* app, const std::string& names, const std::string& help) {
    return add_choice_check(add_value_option(app, names, help), word_list(kAccessRuleNames));
}

CLI::Option* add_remotes_option(CLI::App* app, const std::string& names, const std::string& help) {
    const CLI::Validator endpoint(
        [](const std::string& text) -> std::string {
            if (is_remote_endpoint(text)) return {};
            return "\"" + text + "\" is not host:port with a port of 1..65535";
        },
        "");
    // Taken as typed: CLI11 would read "[::1]" as a list holding "::1".
    return take_literally(app->add_option(names, help))->check(endpoint);
}

CLI::Option* add_baud_rate_option(CLI::App* app, const std::string& names, const std::string& help) {
    const CLI::Validator rate_check(
        [](const std::string& text) -> std::string {
            // Converted as the request is built, so the rate checked is the
            // one sent; the request would turn an empty value into 0.
            uint32_t rate = 0;
            if (CLI::detail::lexical_cast(text, rate) &&
                std::find(std::begin(kBaudRates), std::end(kBaudRates), rate) != std::end(kBaudRates)) {
                return {};
            }
            return "\"" + text + "\" is not a speed kovreld can set: " + baud_rate_names();
        },
        "");
    return add_value_option(app, names, help)->check(rate_check);
}

CLI::Option* add_choice_check(CLI::Option* option, const std::vector<std::string>& words) {
    std::string joined;
    for (const std::string& word : words) {
        joined += (joined.empty() ? "" : "|") + word;
    }
    return option->check(CLI::IsMember(words).description(""))->type_name(joined);
}

CLI::Option* add_negatable_flag(CLI::App* app, const std::string& names, const std::string& help) {
    return app->add_flag(negated_flag_names(names), help);
}

CLI::Option* add_enable_flag(CLI::App* app, const std::string& names, const std::string& help) {
    return app->add_flag(names + ",!-E,!--disable,!--disabled", help);
}

std::string negated_flag_names(const std::string& names) {
    std::string result;
    size_t start = 0;
    while (start <= names.size()) {
        size_t end = names.find(',', start);
        if (end == std::string::npos) {
            end = names.size();
        }
        const std::string name = names.substr(start, end - start);
        if (!name.empty()) {
            result += name + ",";
            if (name.size() == 2) {
                result += "!-";
                result += static_cast<char>(std::toupper(static_cast<unsigned char>(name[1])));
            } else {
                result += "!--no-" + name.substr(2);
            }
            result += ",";
        }
        start = end + 1;
    }
    return result;
}

}  // namespace cli
