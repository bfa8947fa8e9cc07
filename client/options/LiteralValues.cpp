#include "client/options/LiteralValues.h"

namespace cli {

CLI::Option* take_literally(CLI::Option* option) {
    // CLI11 splits bracketed lists only while "extra arguments" are allowed,
    // and a positional of several values keeps taking words only while it
    // has either that or a minimum not reached yet. So the list syntax goes
    // and a minimum beyond any command line keeps the positional taking
    // every word; taking all of them drops the check against that minimum.
    constexpr int kUnlimited = CLI::detail::expected_max_vector_size;
    return option->expected(kUnlimited, kUnlimited)
        ->allow_extra_args(false)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
}

}  // namespace cli
