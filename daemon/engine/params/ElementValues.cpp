/*
 * Reads connection settings from XML attributes and writes them back. Each reader changes a field
 * only when the attribute is present and its value differs, and returns whether it changed, so
 * callers can tell an edit from a no-op. Text is checked for control characters and well-formed
 * UTF-8, and ports are range-checked before being narrowed.
 */
#include "engine/params/ElementValues.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace kovrel {
namespace {

constexpr long long kLargestPort = 65535;

std::optional<uint16_t> port_in_range(long long value) {
    if (value < 0 || value > kLargestPort) return std::nullopt;
    return static_cast<uint16_t>(value);
}

// Stores the attribute's value, read by `get`, when it differs from the field.
template <typename Field, typename Get>
bool read_value(const pugi::xml_node& node, const char* name, Field& field, Get get) {
    const pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute) return false;
    const Field value = get(attribute);
    if (value == field) return false;
    field = value;
    return true;
}

}  // namespace

bool read_bool(const pugi::xml_node& node, const char* name, bool& field) {
    return read_value(node, name, field, [](const pugi::xml_attribute& a) { return a.as_bool(); });
}

bool read_uint(const pugi::xml_node& node, const char* name, uint32_t& field) {
    return read_value(node, name, field, [](const pugi::xml_attribute& a) { return a.as_uint(); });
}

bool read_text(const pugi::xml_node& node, const char* name, std::string& field) {
    const pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute || field == attribute.value()) return false;
    field = attribute.value();
    return true;
}

std::size_t utf8_sequence_length(std::string_view text, std::size_t at) {
    const auto lead = static_cast<unsigned char>(text[at]);
    if (lead < 0x80) return 1;
    // The length of the sequence and the range its second byte must be in,
    // which rules out overlong forms, surrogates and code points past U+10FFFF.
    std::size_t length = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xbf;
    // Leads 0xc0 and 0xc1 are left out because they can only start overlong two-byte forms.
    if (lead >= 0xc2 && lead <= 0xdf) {
        length = 2;
    } else if (lead >= 0xe0 && lead <= 0xef) {
        length = 3;
        // E0 80 80 would be an overlong U+0000, so after E0 the second byte must be A0..BF; after
        // ED it is held to 80..9F, which excludes the surrogates.
        if (lead == 0xe0) low = 0xa0;
        if (lead == 0xed) high = 0x9f;
    } else if (lead >= 0xf0 && lead <= 0xf4) {
        length = 4;
        if (lead == 0xf0) low = 0x90;
        if (lead == 0xf4) high = 0x8f;
    } else {
        return 0;
    }
    // A sequence cut off by the end of the text is invalid, and the check keeps the loop from
    // reading past the end.
    if (text.size() - at < length) return 0;
    for (std::size_t k = 1; k < length; ++k) {
        const auto next = static_cast<unsigned char>(text[at + k]);
        // Only the second byte has the narrowed range; later bytes are plain continuation bytes
        // 80..BF.
        if (next < (k == 1 ? low : 0x80) || next > (k == 1 ? high : 0xbf)) return 0;
    }
    return length;
}

const char* text_fault(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Checked before UTF-8, so a control byte, DEL included, is reported as such; bytes 0x80
        // and above never match here.
        if (lead < 0x20 || lead == 0x7f) return "holds a control character";
        const std::size_t length = utf8_sequence_length(text, i);
        if (length == 0) return "is not valid UTF-8";
        i += length;
    }
    return nullptr;
}

bool read_access(const pugi::xml_node& node, const char* name, AccessMode& field) {
    // The enum goes through its index so the shared word-table reader can fill it; the field
    // changes only when that reader reports a change.
    int index = static_cast<int>(field);
    if (!read_word(node, name, access_mode_words, index)) return false;
    field = static_cast<AccessMode>(index);
    return true;
}

bool read_proxy_type(const pugi::xml_node& node, const char* name, ProxyType& field) {
    int index = static_cast<int>(field);
    if (!read_word(node, name, proxy_type_words, index)) return false;
    field = static_cast<ProxyType>(index);
    return true;
}

bool read_delimiter(const pugi::xml_node& node, const char* name, std::optional<uint8_t>& field) {
    return read_value(node, name, field, [](const pugi::xml_attribute& a) -> std::optional<uint8_t> {
        // The word false clears the delimiter, and so does a negative number; any other value
        // keeps its low byte, so 300 gives 44.
        if (std::strcmp(a.value(), "false") == 0) return std::nullopt;
        const int number = a.as_int();
        if (number < 0) return std::nullopt;
        return static_cast<uint8_t>(number & 0xff);
    });
}

std::optional<uint16_t> parse_port(const pugi::xml_attribute& attribute) {
    // Read wider than a port so that a too large number is refused, not cut.
    return port_in_range(attribute.as_llong());
}

std::optional<uint16_t> parse_port(const std::string& text) {
    errno = 0;
    // errno is cleared first because strtoll sets it only on overflow; text with no digits gives
    // 0, which is read as port 0.
    const long long value = std::strtoll(text.c_str(), nullptr, 10);
    if (errno == ERANGE) return std::nullopt;
    return port_in_range(value);
}

void write_bool(pugi::xml_node& node, const char* name, bool value) {
    node.append_attribute(name).set_value(value);
}

void write_text(pugi::xml_node& node, const char* name, const std::string& text) {
    node.append_attribute(name).set_value(text.c_str());
}

void write_secret(pugi::xml_node& node, const char* name, const std::string& secret, SecretForm form) {
    // Display form masks only a non-empty secret, so an empty one still shows as empty.
    if (form == SecretForm::display && !secret.empty())
        node.append_attribute(name).set_value(masked_secret);
    else
        write_text(node, name, secret);
}

}  // namespace kovrel
