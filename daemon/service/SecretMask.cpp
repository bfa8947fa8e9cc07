#include "service/SecretMask.h"

#include "engine/params/ElementValues.h"

namespace kovrel {

namespace {

constexpr const char kName[] = "password";
constexpr std::size_t kNameLength = sizeof(kName) - 1;

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// Where the quoted value of an attribute named `password` starts at `at`, or npos.
std::size_t value_start(const std::string& text, std::size_t at) {
    // The name must stand alone: whitespace before it (attributes follow a
    // blank), no name character after it.
    if (at == 0 || !is_space(text[at - 1])) return std::string::npos;
    std::size_t i = at + kNameLength;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || text[i] != '=') return std::string::npos;
    ++i;
    while (i < text.size() && is_space(text[i])) ++i;
    if (i >= text.size() || (text[i] != '"' && text[i] != '\'')) return std::string::npos;
    return i;
}

}  // namespace

std::string mask_passwords(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    std::size_t copied = 0;
    for (std::size_t at = text.find(kName); at != std::string::npos; at = text.find(kName, at + 1)) {
        if (at < copied) continue;
        const std::size_t quote = value_start(text, at);
        if (quote == std::string::npos) continue;
        // An unclosed value hides everything after it.
        std::size_t end = text.find(text[quote], quote + 1);
        if (end == std::string::npos) end = text.size();
        out.append(text, copied, quote + 1 - copied);
        out += masked_secret;
        if (end < text.size()) out += text[quote];
        copied = end + 1;
    }
    if (copied < text.size()) out.append(text, copied, std::string::npos);
    return out;
}

}  // namespace kovrel
