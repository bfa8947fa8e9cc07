#pragma once
// Reading and writing the values of the connection element. Readers change a
// field only when its attribute is present and report whether they changed it.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <pugixml.hpp>

#include "engine/params/ConnectionParams.h"

namespace kovrel {

// Booleans: true when the first character is 1, t, T, y or Y.
bool read_bool(const pugi::xml_node& node, const char* name, bool& field);

// Unsigned numbers: decimal or 0x-hexadecimal; negative reads as 0, too large
// as 4294967295, other text as 0.
bool read_uint(const pugi::xml_node& node, const char* name, uint32_t& field);

bool read_text(const pugi::xml_node& node, const char* name, std::string& field);

// The length of the valid UTF-8 sequence that begins at `at` (below the
// text's size), or 0 when none does.
std::size_t utf8_sequence_length(std::string_view text, std::size_t at);

// Why a text may not be stored, or null for a good one: texts are valid UTF-8
// without control characters (U+0000 to U+001F and U+007F), so that every
// listing and file that shows them stays well-formed and harmless on a terminal.
const char* text_fault(std::string_view text);

// A word of the table; a word outside it leaves the field unchanged.
template <std::size_t N>
bool read_word(const pugi::xml_node& node, const char* name, const WordTable<N>& table, int& field) {
    const pugi::xml_attribute attribute = node.attribute(name);
    if (!attribute) return false;
    const std::optional<int> index = find_word(table, attribute.value());
    if (!index || *index == field) return false;
    field = *index;
    return true;
}

bool read_access(const pugi::xml_node& node, const char* name, AccessMode& field);
bool read_proxy_type(const pugi::xml_node& node, const char* name, ProxyType& field);

// The packet delimiter: "false" or a negative number means none, any other
// number its low 8 bits.
bool read_delimiter(const pugi::xml_node& node, const char* name, std::optional<uint8_t>& field);

// A port number as an unsigned number, or nothing when it is outside 0..65535.
std::optional<uint16_t> parse_port(const pugi::xml_attribute& attribute);

// A port number in decimal (the text form of a remote), or nothing when it is
// outside 0..65535.
std::optional<uint16_t> parse_port(const std::string& text);

void write_bool(pugi::xml_node& node, const char* name, bool value);

template <typename Number>
void write_number(pugi::xml_node& node, const char* name, Number value) {
    node.append_attribute(name).set_value(value);
}

void write_text(pugi::xml_node& node, const char* name, const std::string& text);

// How a description treats secrets: kept for files that must restore them,
// masked for what is shown to users.
enum class SecretForm { full, display };

// What every listing for users shows in place of a secret.
inline constexpr const char masked_secret[] = "********";

void write_secret(pugi::xml_node& node, const char* name, const std::string& secret, SecretForm form);

}  // namespace kovrel
