#pragma once

#include <optional>
#include <string>

#include <pugixml.hpp>

#include "client/commands/ConnectionCommand.h"
#include "client/options/ShowOption.h"

namespace cli {

using ShowCommand = ConnectionCommand<options::ShowOption>;

// How one section of `show` prints: under its prefix, or bare values when it
// is the only thing selected all the way down.
struct SectionView {
    const char* prefix;
    bool value_only;
    bool nothing_selected;  // the section was given without any of its flags
};

// Counts the flag occurrences and given subsections of a section.
SectionView count_selected_properties(bool value_only, const char* name, const CLI::App* section);

// One property: the bare value in value-only mode, else "prefix.label: value"
// (no prefix and dot when the prefix is null).
void print_property(const char* prefix, bool value_only, const char* label, const std::string& value);

// The selection view: the properties chosen by the command's flags, decoded,
// with defaults where the element says nothing. A mode section for a
// connection of another mode ends the run (CLI::ParseError, status 1).
void print_selected_properties(const ShowCommand& command, pugi::xml_node connection, bool value_only);

std::optional<bool> read_enabled_attribute(pugi::xml_node element);
std::optional<unsigned> read_poll_attribute(pugi::xml_node element);

}  // namespace cli
