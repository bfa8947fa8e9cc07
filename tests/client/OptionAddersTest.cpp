#include <gtest/gtest.h>

#include "client/options/OptionAdders.h"

namespace {

TEST(NegatedFlagNames, FollowsEachNameWithItsNegation) {
    EXPECT_EQ(cli::negated_flag_names("-e,--encrypt"), "-e,!-E,--encrypt,!--no-encrypt,");
    EXPECT_EQ(cli::negated_flag_names("-d,--ondemand"), "-d,!-D,--ondemand,!--no-ondemand,");
    EXPECT_EQ(cli::negated_flag_names("--nagle"), "--nagle,!--no-nagle,");
}

}  // namespace
