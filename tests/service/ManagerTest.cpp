#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>
#include <gtest/gtest.h>

#include "engine/os/FileDescriptor.h"
#include "service/Manager.h"
#include "support/CapturedLog.h"

namespace kovrel {
namespace {
namespace fs = boost::filesystem;

class ManagerTest : public ::testing::Test {
protected:
    ManagerTest()
        : dir_(fs::temp_directory_path() / fs::unique_path("manager-%%%%-%%%%")),
          session_((dir_ / "session.xml").string()) {
        fs::create_directory(dir_);
    }
    ~ManagerTest() override { fs::remove_all(dir_); }

    OperationResult Create(const char* xml, bool save = true) {
        pugi::xml_document document;
        EXPECT_TRUE(document.load_string(xml));
        return manager_.CreateConnection(document.first_child(), save);
    }

    // A path for a virtual port in the test's folder.
    std::string Port(const std::string& name) const { return (dir_ / name).string(); }

    OperationResult CreateVirtual(const std::string& name) {
        const std::string xml = R"(<connection port=")" + name + R"(" virtual="true"><udp/></connection>)";
        return Create(xml.c_str());
    }

    // Gives the started virtual port `name` a byte to read: its thread logs
    // the read in a task of its own, after the start. The application stays
    // until the test ends, so the port is not rebuilt meanwhile.
    void Feed(const std::string& name) {
        const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY);
        ASSERT_GE(fd, 0) << name;
        applications_.emplace_back(fd);
        ASSERT_EQ(::write(fd, "x", 1), 1);
    }

    bool Logged(const std::string& line) const {
        const auto lines = capture_.Captured();
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    }

    fs::path dir_;
    std::vector<FileDescriptor> applications_;
    std::string session_;
    test::CapturedLog capture_;
    Manager manager_{nullptr, session_};
};

TEST_F(ManagerTest, TypeFollowsPreferenceNotDocumentOrder) {
    Create(R"(<connection port="p"><server/><client/><udp/></connection>)");
    EXPECT_TRUE(Logged("6 manager: Creating a new udp connection for p"));
    Create(R"(<connection port="q"><server/><client/></connection>)");
    EXPECT_TRUE(Logged("6 manager: Creating a new client connection for q"));
}

TEST_F(ManagerTest, ConnectionWithoutTypeFailsSilently) {
    const OperationResult result = Create(R"(<connection port="p"><serial/></connection>)");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.message, "unknown connection type");
    EXPECT_TRUE(capture_.Captured().empty());
    EXPECT_FALSE(fs::exists(session_));
}

TEST_F(ManagerTest, DuplicateNameFailsWithoutSaving) {
    ASSERT_TRUE(Create(R"(<connection port="p"><udp/></connection>)", false).ok);
    EXPECT_FALSE(fs::exists(session_));  // loading does not save
    const OperationResult again = Create(R"(<connection port="p"><udp/></connection>)");
    EXPECT_EQ(again.message, "already exist");
    EXPECT_FALSE(again.ok);
    EXPECT_TRUE(Logged("4 manager: Connection for p already exists"));
    EXPECT_FALSE(fs::exists(session_));
    ASSERT_TRUE(Create(R"(<connection port="P"><udp/></connection>)").ok);  // names are exact bytes
    EXPECT_TRUE(fs::exists(session_));
}

TEST_F(ManagerTest, UnknownNamesAreLoggedThenNotFound) {
    using Operation = OperationResult (Manager::*)(const std::string&);
    const std::pair<Operation, const char*> operations[] = {
        {&Manager::Start, "Starting"}, {&Manager::Stop, "Stopping"}, {&Manager::Delete, "Deleting"}};
    for (const auto& [operation, verb] : operations) {
        const OperationResult result = (manager_.*operation)("ghost");
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, "not found");
        EXPECT_TRUE(Logged(std::string("5 manager: ") + verb + " connection ghost")) << verb;
    }
}

TEST_F(ManagerTest, DeleteKeepsTheOrderOfTheOthers) {
    for (const char* name : {"a", "b", "c"}) {
        const std::string xml = std::string(R"(<connection port=")") + name + R"("><udp/></connection>)";
        ASSERT_TRUE(Create(xml.c_str()).ok);
    }
    EXPECT_EQ(manager_.Stop("b").message, "Connection already stopped");
    ASSERT_TRUE(manager_.Delete("b").ok);
    pugi::xml_document listing;
    manager_.List(listing, true, false);
    std::string names;
    for (const pugi::xml_node& node : listing.child("list").children())
        names += node.attribute("port").value();
    EXPECT_EQ(names, "ac");
}

// Holds every thread that logs a line that begins with `text` under a tag that
// begins with `tag` inside the log call, as a thread busy with a long task would, until the test
// opens them (or a while has passed, so that a failing test still ends). Lines
// go on to the sink that was in place before.
class HeldLogLine {
public:
    HeldLogLine(std::string tag, const char* text) {
        previous_ = log_sink;
        tag_ = std::move(tag);
        text_ = text;
        held_ = 0;
        open_ = false;
        log_sink = &Sink;
    }
    ~HeldLogLine() {
        Open();
        log_sink = previous_;
    }
    HeldLogLine(const HeldLogLine&) = delete;
    HeldLogLine& operator=(const HeldLogLine&) = delete;

    static bool WaitHeld(std::size_t count = 1) {
        std::unique_lock<std::mutex> lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(30), [count] { return held_ >= count; });
    }
    static void Open() {
        std::lock_guard<std::mutex> lock(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    static bool IsOpen() {
        std::lock_guard<std::mutex> lock(mutex_);
        return open_;
    }

private:
    static void Sink(int level, const char* tag, const char* text) {
        if (std::strncmp(tag, tag_.c_str(), tag_.size()) == 0 &&
            std::strncmp(text, text_, std::strlen(text_)) == 0) {
            std::unique_lock<std::mutex> lock(mutex_);
            ++held_;
            changed_.notify_all();
            changed_.wait_for(lock, std::chrono::seconds(20), [] { return open_; });
            open_ = true;
        }
        if (previous_) previous_(level, tag, text);
    }

    static inline LogSink previous_ = nullptr;
    static inline std::string tag_;
    static inline const char* text_ = "";
    static inline std::mutex mutex_;
    static inline std::condition_variable changed_;
    static inline std::size_t held_ = 0;
    static inline bool open_ = false;
};

TEST_F(ManagerTest, SavingAndListingNeverWaitForABusyConnection) {
    const std::string name = Port("p");
    const HeldLogLine held(name, "Read ");
    ASSERT_TRUE(CreateVirtual(name).ok);
    ASSERT_TRUE(manager_.Start(name).ok);
    Feed(name);
    ASSERT_TRUE(HeldLogLine::WaitHeld());  // the connection's thread is busy from now on

    manager_.SaveSession();
    pugi::xml_document listing;
    manager_.List(listing, false, true);
    EXPECT_FALSE(HeldLogLine::IsOpen()) << "waited for the busy connection";

    std::ifstream file(session_);
    const std::string saved((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    EXPECT_NE(saved.find(R"(<connection port=")" + name + R"(" virtual="true" started="true">)"),
              std::string::npos)
        << saved;
    const pugi::xml_node listed = listing.child("list").child("connection");
    EXPECT_STREQ(listed.attribute("started").value(), "true");
    EXPECT_FALSE(listed.child("stat"));

    HeldLogLine::Open();
    EXPECT_TRUE(manager_.Stop(name).ok);
}

TEST_F(ManagerTest, ARequestAboutManyBusyConnectionsWaitsForThemOnce) {
    constexpr int kBusy = 8;
    const HeldLogLine held(Port("busy-"), "Read ");
    std::vector<std::string> names;
    for (int i = 0; i < kBusy; ++i) {
        names.push_back(Port("busy-" + std::to_string(i)));
        ASSERT_TRUE(CreateVirtual(names.back()).ok);
        ASSERT_TRUE(manager_.Start(names.back()).ok);
        Feed(names.back());
    }
    ASSERT_TRUE(HeldLogLine::WaitHeld(kBusy));  // every connection's thread is busy from now on

    // One wait after asking them all lasts one bound; a wait for each in turn
    // lasts at least kBusy bounds, however fast the machine.
    const auto begin = std::chrono::steady_clock::now();
    pugi::xml_document listing;
    manager_.List(listing, false, true);
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin);
    EXPECT_LT(took.count(), kBusy * Connection::kLiveAnswerLimit.count() / 2) << "ms for the listing";
    EXPECT_FALSE(HeldLogLine::IsOpen()) << "waited for the busy connections";
    std::size_t listed = 0;
    for (const pugi::xml_node& connection : listing.child("list").children()) {
        EXPECT_STREQ(connection.attribute("started").value(), "true");
        EXPECT_FALSE(connection.child("stat"));
        ++listed;
    }
    EXPECT_EQ(listed, names.size());

    HeldLogLine::Open();
    for (const std::string& name : names) EXPECT_TRUE(manager_.Stop(name).ok);
}

}  // namespace
}  // namespace kovrel
