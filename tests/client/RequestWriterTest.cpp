#include <gtest/gtest.h>

#include <string>

#include <asio/buffers_iterator.hpp>

#include "client/RequestWriter.h"

namespace {

std::string written(const cli::RequestBuilder& builder) {
    asio::streambuf buffer;
    cli::write_request(buffer, builder);
    const auto data = buffer.data();
    return std::string(asio::buffers_begin(data), asio::buffers_end(data));
}

std::string request(const std::string& body) {
    return "<kovrel version=\"7.0\">\n" + body + "</kovrel>\n";
}

struct BuilderCase {
    const char* label;
    cli::RequestBuilder builder;
    std::string expected;
};

void PrintTo(const BuilderCase& c, std::ostream* out) {
    *out << c.label;
}

class RequestBuilders : public testing::TestWithParam<BuilderCase> {};

TEST_P(RequestBuilders, WriteTheExactRequest) {
    EXPECT_EQ(written(GetParam().builder), request(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(
    All, RequestBuilders,
    testing::Values(
        BuilderCase{"list_names", [](pugi::xml_node r) { cli::build_list_request(r, true, false); },
                    "\t<getlist names_only=\"true\" stat=\"false\" />\n"},
        BuilderCase{"list_stat", [](pugi::xml_node r) { cli::build_list_request(r, false, true); },
                    "\t<getlist names_only=\"false\" stat=\"true\" />\n"},
        BuilderCase{"show_escaped", [](pugi::xml_node r) { cli::build_show_request(r, "/tmp/a&\"<b"); },
                    "\t<show applyto=\"/tmp/a&amp;&quot;&lt;b\" />\n"},
        BuilderCase{"start_all_ignores_names",
                    [](pugi::xml_node r) { cli::build_connection_list_request(r, "start", true, {"a"}); },
                    "\t<start all=\"true\" />\n"},
        BuilderCase{"delete_names_in_order",
                    [](pugi::xml_node r) {
                        cli::build_connection_list_request(r, "delete", false, {"b", "a", "b"});
                    },
                    "\t<delete>\n\t\t<connection port=\"b\" />\n\t\t<connection port=\"a\" />\n"
                    "\t\t<connection port=\"b\" />\n\t</delete>\n"},
        BuilderCase{"stop_nothing",
                    [](pugi::xml_node r) { cli::build_connection_list_request(r, "stop", false, {}); },
                    "\t<stop />\n"},
        BuilderCase{"version", cli::build_version_request, "\t<version version=\"9.0.843\" />\n"},
        BuilderCase{"loglevel_set", [](pugi::xml_node r) { cli::build_loglevel_request(r, "debug"); },
                    "\t<loglevel>debug</loglevel>\n"},
        BuilderCase{"loglevel_query", [](pugi::xml_node r) { cli::build_loglevel_request(r, ""); },
                    "\t<loglevel></loglevel>\n"}),
    [](const testing::TestParamInfo<BuilderCase>& param) { return std::string(param.param.label); });

TEST(RequestWriter, AppendsToWhatTheBufferHolds) {
    // The reply is read into the same buffer, so a request must leave nothing behind
    // but itself; two writes simply follow each other.
    asio::streambuf buffer;
    cli::write_connection_list_request(buffer, "export", false, {"x"});
    cli::write_request(buffer, cli::build_version_request);
    const auto data = buffer.data();
    EXPECT_EQ(std::string(asio::buffers_begin(data), asio::buffers_end(data)),
              request("\t<export>\n\t\t<connection port=\"x\" />\n\t</export>\n") +
                  request("\t<version version=\"9.0.843\" />\n"));
}

}  // namespace
