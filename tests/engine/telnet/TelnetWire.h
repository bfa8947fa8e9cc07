/*
 * Turns a transcript like the one below into bytes. Each space-separated word is either one of
 * nine Telnet command names, which gives its RFC 854 code, or a decimal number of at most 255.
 */
#pragma once
// Byte strings written the way Telnet documents write them:
// "IAC SB 44 1 0 0 37 128 IAC SE".

#include <cstdint>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovrel::test {

inline std::vector<uint8_t> wire(const std::string& text) {
    static const struct {
        const char* name;
        uint8_t value;
    } names[] = {{"IAC", 255}, {"DONT", 254}, {"DO", 253},  {"WONT", 252}, {"WILL", 251},
                 {"SB", 250},  {"AYT", 246},  {"NOP", 241}, {"SE", 240}};
    std::vector<uint8_t> bytes;
    std::istringstream in(text);
    std::string word;
    while (in >> word) {
        bool named = false;
        for (const auto& n : names)
            if (word == n.name) {
                bytes.push_back(n.value);
                named = true;
            }
        if (named) continue;
        // A word that is neither a name nor a number makes stoul throw, and one above 255 throws
        // below, so a mistyped expectation fails the test.
        const unsigned long value = std::stoul(word);
        if (value > 255) throw std::invalid_argument("not a byte: " + word);
        bytes.push_back(static_cast<uint8_t>(value));
    }
    return bytes;
}

}  // namespace kovrel::test
