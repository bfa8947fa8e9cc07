#include <unistd.h>

#include <memory>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <pugixml.hpp>

#include "engine/connection/ConnectionFixture.h"
#include "engine/worker/Worker.h"
#include "support/CapturedLog.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace kovrel::testing {
namespace {

// A worker whose statistics throw something that is not a std::exception.
class ThrowingWorker final : public Worker {
public:
    using Worker::Worker;
    void DescribeStatus(pugi::xml_node) override { throw 42; }

protected:
    void Start() override {}
    void Stop() override {}
    void WriteFromSerial(const uint8_t*, size_t) override {}
};

// Opens no port (on demand) and runs a ThrowingWorker.
class ThrowingConnection final : public Connection {
protected:
    OperationResult ConfigureType(const pugi::xml_node&, ConnectionDraft& draft) override {
        draft.params.on_demand = true;
        return OperationResult::Success();
    }
    void DescribeType(pugi::xml_node, SecretForm) const override {}
    std::unique_ptr<Worker> CreateWorker() override { return std::make_unique<ThrowingWorker>(this); }
};

TEST(ConnectionThread, LiveDescriptionIsAnsweredWhateverItsTaskThrows) {
    test::CapturedLog log;
    ThrowingConnection connection;
    ASSERT_TRUE(configure(connection, "<connection port=\"p\"/>").ok);
    ASSERT_TRUE(connection.Start().ok);
    // Without an answer on every path this call would wait for ever.
    for (int round = 0; round < 2; ++round) {
        pugi::xml_document document;
        connection.Describe(document, true);
        const pugi::xml_node stat = document.child("connection").child("stat");
        EXPECT_STREQ(stat.attribute("read").value(), "0") << round;
    }
    EXPECT_EQ(log.Count(kLogErr, "Failed to describe the running connection: unknown exception"), 2u);
    connection.Stop();
}

TEST(ConnectionThread, StartingARunningConnectionDoesNothingAndDestroyingItStopsItFirst) {
    test::CapturedLog log;
    test::TempDir dir;
    const std::string path = dir / "port";
    auto connection = make_connection("udp");
    ASSERT_TRUE(configure(*connection,
                          fmt::format(R"(<connection port="{}" virtual="true"><udp/></connection>)", path))
                    .ok);
    ASSERT_TRUE(connection->Start().ok);
    ASSERT_TRUE(test::wait_until([&] { return access(path.c_str(), F_OK) == 0; }));

    const OperationResult again = connection->Start();
    EXPECT_TRUE(again.ok);
    EXPECT_EQ(again.message, "");
    EXPECT_EQ(log.Count(kLogDebug, "Starting thread"), 1u);
    EXPECT_TRUE(connection->IsRunning());

    // Destroyed while its thread runs: stopped and joined, not std::terminate.
    connection.reset();
    EXPECT_EQ(log.Count(kLogNotice, "Stopped connection"), 1u);
    EXPECT_NE(access(path.c_str(), F_OK), 0) << "the worker's link outlived the connection";
}

}  // namespace
}  // namespace kovrel::testing
