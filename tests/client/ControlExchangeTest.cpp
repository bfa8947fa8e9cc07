#include <gtest/gtest.h>

#include <optional>
#include <string>

#include <CLI/CLI.hpp>

#include "client/ControlExchange.h"
#include "client/Globals.h"

namespace {

// What interpret_reply did with one raw reply.
struct Outcome {
    bool returned = false;      // gave an element back (possibly empty)
    std::string element;        // its name
    std::optional<int> status;  // exit status of the error it raised
    std::string out;
    std::string err;
};

Outcome interpret(const std::string& raw, int verbose = 0) {
    cli::verbose_count = verbose;
    Outcome outcome;
    pugi::xml_document reply;
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    try {
        const std::optional<pugi::xml_node> element = cli::interpret_reply(raw, reply);
        if (element) {
            outcome.returned = true;
            outcome.element = element->name();
        }
    } catch (const CLI::RuntimeError& error) {
        outcome.status = error.get_exit_code();
    }
    outcome.out = testing::internal::GetCapturedStdout();
    outcome.err = testing::internal::GetCapturedStderr();
    cli::verbose_count = 0;
    return outcome;
}

TEST(InterpretReply, SuccessPrintsItsTextOnStandardOutput) {
    const Outcome empty = interpret("<kovrel version=\"7.0\">\n\t<success />\n</kovrel>\n");
    EXPECT_FALSE(empty.returned);
    EXPECT_FALSE(empty.status);
    EXPECT_EQ(empty.out, "");

    const Outcome text = interpret("<kovrel version=\"7.0\"><success>b: not found\n</success></kovrel>");
    EXPECT_FALSE(text.returned);
    EXPECT_FALSE(text.status);
    EXPECT_EQ(text.out, "b: not found\n\n");
    EXPECT_EQ(text.err, "");
}

TEST(InterpretReply, FailureEndsWithStatusOneAndItsTextOnStandardError) {
    const Outcome text = interpret("<kovrel version=\"7.0\"><failure>not found</failure></kovrel>");
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.out, "");
    EXPECT_EQ(text.err, "not found\n");

    const Outcome empty = interpret("<kovrel version=\"7.0\"><failure/></kovrel>");
    EXPECT_EQ(empty.status, 1);
    EXPECT_EQ(empty.err, "");
}

TEST(InterpretReply, DataElementsAreHandedBack) {
    const Outcome version =
        interpret("<kovrel version=\"7.0\"><version version=\"9\">9 Built</version></kovrel>");
    EXPECT_TRUE(version.returned);
    EXPECT_EQ(version.element, "version");

    const Outcome childless = interpret("<kovrel version=\"7.0\"></kovrel>");
    EXPECT_TRUE(childless.returned);
    EXPECT_EQ(childless.element, "");
}

struct Malformed {
    const char* raw;
    const char* verbose_message;  // printed only with -v
};

void PrintTo(const Malformed& c, std::ostream* out) {
    *out << ::testing::PrintToString(std::string(c.raw));
}

class MalformedReply : public testing::TestWithParam<Malformed> {};

TEST_P(MalformedReply, EndsWithStatusOneAndSaysWhyOnlyWhenVerbose) {
    const Outcome quiet = interpret(GetParam().raw);
    EXPECT_EQ(quiet.status, 1);
    EXPECT_EQ(quiet.out, "");
    EXPECT_EQ(quiet.err, "");

    const Outcome verbose = interpret(GetParam().raw, 1);
    EXPECT_EQ(verbose.status, 1);
    EXPECT_EQ(verbose.err.rfind(GetParam().verbose_message, 0), 0u) << verbose.err;
}

INSTANTIATE_TEST_SUITE_P(
    All, MalformedReply,
    testing::Values(Malformed{"<kovrel version=\"7.1\"><success/></kovrel>", "Invalid message header.\n"},
                    Malformed{"<kovrel><success/></kovrel>", "Invalid message header.\n"},
                    Malformed{"<other version=\"7.0\"><success/></other>", "Invalid message header.\n"},
                    Malformed{"<kovrel version=\"7.0 \"><success/></kovrel>", "Invalid message header.\n"},
                    Malformed{"<<garbage</kovrel>", "Failed to parse message: "},
                    Malformed{"<kovrel version=\"7.0\"><success></kovrel>", "Failed to parse message: "}));

TEST(InterpretReply, VerboseNamesTheReplyElement) {
    const Outcome outcome = interpret("<kovrel version=\"7.0\"><failure>no</failure></kovrel>", 2);
    EXPECT_EQ(outcome.out, "command:failure\n");
    EXPECT_EQ(outcome.err, "no\n");
}

TEST(FailUnexpectedReply, NamesTheElementOnlyWhenVerbose) {
    pugi::xml_document document;
    const pugi::xml_node list = document.append_child("list");
    for (int verbose : {0, 1}) {
        cli::verbose_count = verbose;
        testing::internal::CaptureStderr();
        EXPECT_THROW(cli::fail_unexpected_reply(list), CLI::RuntimeError);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), verbose ? "Unexpected reply type: list\n" : "");
    }
    cli::verbose_count = 0;
}

}  // namespace
