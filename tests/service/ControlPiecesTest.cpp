// The small pieces of the control protocol that need no socket.

#include <gtest/gtest.h>

#include "service/ConnectionTargets.h"
#include "service/ControlServer.h"
#include "service/XmlEnvelope.h"

namespace kovrel {
namespace {

// Records a test failure naming the text when it is not well-formed XML, and returns the document
// either way.
pugi::xml_document parse(const char* text) {
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(text)) << text;
    return document;
}

TEST(XmlEnvelope, UnwrapsOnlyTheExactVersionAndGivesTheFirstKeptNode) {
    struct Case {
        const char* text;
        bool accepted;
        const char* first;  // name of the node unwrapped ("" for a text or a null node)
    };
    // Accepted only with root exactly "kovrel" (case counts) and version exactly "7.0". When
    // accepted, the first child is given: a text node named "" in the second case, a null node
    // when the envelope is empty.
    const Case cases[] = {
        {R"(<kovrel version="7.0"><list/><other/></kovrel>)", true, "list"},
        {R"(<kovrel version="7.0">text<list/></kovrel>)", true, ""},
        {R"(<kovrel version="7.0"></kovrel>)", true, ""},
        {R"(<kovrel version="7.00"><list/></kovrel>)", false, ""},
        {R"(<kovrel version=" 7.0"><list/></kovrel>)", false, ""},
        {R"(<kovrel><list/></kovrel>)", false, ""},
        {R"(<Kovrel version="7.0"><list/></Kovrel>)", false, ""},
    };
    for (const Case& c : cases) {
        const pugi::xml_document document = parse(c.text);
        const auto node = unwrap_envelope(document);
        ASSERT_EQ(node.has_value(), c.accepted) << c.text;
        if (node) {
            EXPECT_STREQ(node->name(), c.first) << c.text;
        }
    }
    const pugi::xml_document empty = parse(R"(<kovrel version="7.0"/>)");
    // A self-closing envelope is accepted, but the node it gives is null and so converts to false.
    EXPECT_FALSE(*unwrap_envelope(empty));
}

TEST(XmlEnvelope, ConnectionElementTestIsExact) {
    const pugi::xml_document document = parse("<r><connection/><Connection/>text<connections/></r>");
    const pugi::xml_node root = document.first_child();
    // Only the first element qualifies; a different case, a text node or the plural name are all
    // refused.
    EXPECT_TRUE(as_connection_element(root.first_child()));
    for (pugi::xml_node node = root.first_child().next_sibling(); node; node = node.next_sibling())
        EXPECT_FALSE(as_connection_element(node)) << node.name();
}

TEST(ConnectionTargets, ReadsAllAndEachNameOnceInOrder) {
    const pugi::xml_document document =
        parse(R"(<stop all="yes"><connection port="b"/><other port="x"/><connection/><connection port="a"/>)"
              R"(<connection port="b"/><connection port=""/></stop>)");
    const ConnectionTargets targets = parse_connection_targets(document.first_child());
    EXPECT_TRUE(targets.all);
    // Non-connection elements are skipped, a missing port counts the same as port="", and the
    // repeated "b" is kept once at its first place.
    EXPECT_EQ(targets.names, (std::vector<std::string>{"b", "", "a"}));
    EXPECT_FALSE(parse_connection_targets(parse(R"(<stop all="no"/>)").first_child()).all);
}

TEST(ControlServer, SocketPathsWithoutTwoParentsOrTooLongAreRefused) {
    const std::string long_path = "/var/tmp/" + std::string(100, 'x');
    // The path is 109 characters long and is refused before its parents are looked at.
    EXPECT_EQ(ControlServer::PrepareSocketPath(long_path), "Socket path \"" + long_path + "\" is too long");
    // The path needs a parent and a grandparent: "control" has no parent, and the parent of
    // "/control" is "/", which has none. The last case fails on stat with errno 2.
    EXPECT_EQ(ControlServer::PrepareSocketPath("control"), "Cannot get parent of \"control\"");
    EXPECT_EQ(ControlServer::PrepareSocketPath("/control"), "Cannot get parent of \"/\"");
    EXPECT_EQ(ControlServer::PrepareSocketPath("/no-such-dir-here/x/control"),
              "Cannot get directory status \"/no-such-dir-here\", (2) No such file or directory");
}

}  // namespace
}  // namespace kovrel
