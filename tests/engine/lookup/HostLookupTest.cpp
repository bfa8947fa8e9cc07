// The process's lookup service with a lookup function that holds the names
// the test calls slow, as a name server that does not answer would.

#include <memory>
#include <ostream>
#include <sstream>
#include <string>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/lookup/HostLookup.h"
#include "support/HeldLookups.h"
#include "support/RunLoop.h"

namespace kovrel::test {
namespace {

// One owner of lookups: its loop, run by the test, and the answers it got.
struct Owner {
    Owner() : work(asio::make_work_guard(loop)), lookup(std::make_unique<HostLookup>(loop)) {}

    void Resolve(const std::string& host) {
        lookup->Resolve(host, "7",
                        [this, host](const std::error_code& error, const HostLookup::Results& results) {
                            answered.push_back(host);
                            std::ostringstream text;
                            if (error) text << error.message();
                            for (const auto& result : results) text << result.endpoint() << " ";
                            found.push_back(text.str());
                        });
    }
    bool RunUntilAnswered(size_t count) {
        return run_until(loop, [&] { return answered.size() >= count; });
    }

    asio::io_context loop;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::unique_ptr<HostLookup> lookup;
    std::vector<std::string> answered;
    std::vector<std::string> found;  // for each answer, its endpoints or its error
};

class HostLookupTest : public ::testing::Test {
protected:
    void SetUp() override {
        HeldLookups::Reset();
        HostLookup::SetLookupFunction(&HeldLookups::Lookup);
    }
    void TearDown() override {
        EXPECT_TRUE(HeldLookups::ReleaseAndWait());
        HostLookup::SetLookupFunction(nullptr);
    }

    // The first kPerOwner of `count` slow names are under way, the rest wait.
    static void ResolveSlowNames(Owner& owner, size_t count) {
        for (size_t i = 0; i < count; ++i) owner.Resolve("slow" + std::to_string(i));
        ASSERT_TRUE(HeldLookups::WaitStarted(HostLookup::kPerOwner));
    }
};

TEST_F(HostLookupTest, OneOwnerWithManySlowNamesHoldsUpNoOtherOwner) {
    Owner busy;
    ResolveSlowNames(busy, 20);
    Owner other;
    other.Resolve("quick");
    EXPECT_TRUE(other.RunUntilAnswered(1)) << "the other owner waited behind the slow names";
    std::vector<std::string> started = HeldLookups::Started();
    EXPECT_EQ(started.size(), HostLookup::kPerOwner + 1);
    EXPECT_EQ(started.back(), "quick");

    // Released, the slow names are all looked up and answered.
    HeldLookups::Release();
    ASSERT_TRUE(busy.RunUntilAnswered(20));
    EXPECT_EQ(HeldLookups::Started().size(), 21u);
}

// A host written as an address, as the system's lookup reads it, and the endpoint it gives.
struct AddressCase {
    const char* name;
    const char* host;
    const char* found;
};

void PrintTo(const AddressCase& address, std::ostream* out) {
    *out << address.name;
}

class AddressAnswer : public HostLookupTest, public ::testing::WithParamInterface<AddressCase> {};

TEST_P(AddressAnswer, NeedsNoLookupThreadAndWaitsForNoSlowName) {
    Owner busy[HostLookup::kThreads / HostLookup::kPerOwner];
    for (Owner& owner : busy)
        for (size_t i = 0; i < HostLookup::kPerOwner; ++i) owner.Resolve("slow" + std::to_string(i));
    ASSERT_TRUE(HeldLookups::WaitStarted(HostLookup::kThreads));

    Owner owner;
    owner.Resolve(GetParam().host);
    EXPECT_TRUE(owner.answered.empty()) << "answered inside Resolve";
    ASSERT_TRUE(owner.RunUntilAnswered(1)) << "the address waited behind the slow names";
    EXPECT_EQ(owner.found, std::vector<std::string>{GetParam().found});
    EXPECT_EQ(HeldLookups::Started().size(), HostLookup::kThreads);
}

INSTANTIATE_TEST_SUITE_P(Forms, AddressAnswer,
                         ::testing::Values(AddressCase{"ipv4", "127.0.0.1", "127.0.0.1:7 "},
                                           AddressCase{"ipv6", "::1", "[::1]:7 "},
                                           AddressCase{"ipv6_with_scope", "fe80::1%lo", "[fe80::1%lo]:7 "},
                                           AddressCase{"ipv4_mapped", "::ffff:127.0.0.1",
                                                       "[::ffff:127.0.0.1]:7 "},
                                           AddressCase{"ipv4_short", "127.1", "127.0.0.1:7 "}),
                         [](const ::testing::TestParamInfo<AddressCase>& param_info) {
                             return std::string(param_info.param.name);
                         });

// How an owner gives up its lookups.
enum class GiveUp { cancel, destroy };

const char* name_of(GiveUp way) {
    return way == GiveUp::cancel ? "Cancel" : "Destroy";
}

void PrintTo(GiveUp way, std::ostream* out) {
    *out << name_of(way);
}

class HostLookupGiveUp : public HostLookupTest, public ::testing::WithParamInterface<GiveUp> {};

TEST_P(HostLookupGiveUp, LookupsNotStartedAreDroppedAndNoAnswerArrives) {
    Owner owner;
    ResolveSlowNames(owner, 10);
    if (GetParam() == GiveUp::cancel) {
        owner.lookup->Cancel();
    } else {
        owner.lookup.reset();
    }
    HeldLookups::Release();
    // Whatever the threads still had to do for it is done before a later owner's answer.
    Owner later;
    later.Resolve("quick");
    for (size_t i = 0; i < HostLookup::kThreads; ++i) later.Resolve("quick" + std::to_string(i));
    ASSERT_TRUE(later.RunUntilAnswered(HostLookup::kThreads + 1));
    owner.loop.poll();

    EXPECT_EQ(HeldLookups::Started().size(), HostLookup::kPerOwner + HostLookup::kThreads + 1);
    EXPECT_TRUE(owner.answered.empty());
    // A cancelled owner goes on with what it asks for afterwards.
    if (owner.lookup) {
        owner.Resolve("after");
        EXPECT_TRUE(owner.RunUntilAnswered(1));
        EXPECT_EQ(owner.answered, std::vector<std::string>{"after"});
    }
}

TEST_P(HostLookupGiveUp, AnAddressWhoseHandlerHasNotRunIsDropped) {
    Owner owner;
    owner.Resolve("127.0.0.1");
    if (GetParam() == GiveUp::cancel) {
        owner.lookup->Cancel();
    } else {
        owner.lookup.reset();
    }
    owner.loop.poll();
    EXPECT_TRUE(owner.answered.empty());
    if (owner.lookup) {
        owner.Resolve("::1");
        EXPECT_TRUE(owner.RunUntilAnswered(1));
        EXPECT_EQ(owner.answered, std::vector<std::string>{"::1"});
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, HostLookupGiveUp, ::testing::Values(GiveUp::cancel, GiveUp::destroy),
                         [](const ::testing::TestParamInfo<GiveUp>& param_info) {
                             return std::string(name_of(param_info.param));
                         });

}  // namespace
}  // namespace kovrel::test
