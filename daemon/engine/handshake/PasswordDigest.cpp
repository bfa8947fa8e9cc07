#include "engine/handshake/PasswordDigest.h"

#include <iconv.h>

#include <cerrno>
#include <limits>
#include <vector>

#include <openssl/crypto.h>

#include "engine/handshake/HandshakeResult.h"

namespace kovrel {

namespace {

// Owns one iconv descriptor.
class Converter {
public:
    Converter() : descriptor_(iconv_open("UTF-16LE", "UTF-8")) {}
    ~Converter() {
        if (Valid()) iconv_close(descriptor_);
    }
    Converter(const Converter&) = delete;
    Converter& operator=(const Converter&) = delete;

    bool Valid() const { return descriptor_ != reinterpret_cast<iconv_t>(-1); }
    iconv_t Get() const { return descriptor_; }

private:
    iconv_t descriptor_;
};

}  // namespace

std::error_code password_digest(const std::string& password, Md5Digest& digest) {
    Converter converter;
    if (!converter.Valid() || password.empty() ||
        password.size() > std::numeric_limits<std::uint32_t>::max() / 4)
        return handshake_malformed();
    // Every UTF-8 byte gives at most one 16-bit unit (a 4-byte sequence two).
    std::vector<char> input(password.begin(), password.end());
    std::vector<char> output(password.size() * 2);
    char* in = input.data();
    std::size_t in_left = input.size();
    char* out = output.data();
    std::size_t out_left = output.size();
    const std::size_t converted = iconv(converter.Get(), &in, &in_left, &out, &out_left);
    const std::size_t length = output.size() - out_left;
    std::error_code result;
    // A trailing incomplete sequence leaves input behind without an error.
    if (converted == static_cast<std::size_t>(-1) || in_left != 0 || length == 0)
        result = handshake_malformed();
    else
        md5_digest(output.data(), static_cast<std::uint32_t>(length), digest);
    OPENSSL_cleanse(input.data(), input.size());
    OPENSSL_cleanse(output.data(), output.size());
    return result;
}

}  // namespace kovrel
