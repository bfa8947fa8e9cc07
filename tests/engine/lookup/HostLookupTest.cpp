// The process's lookup service with a lookup function that holds the names
// the test calls slow, as a name server that does not answer would.

#include <memory>
#include <ostream>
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
        lookup->Resolve(host, "7", [this, host](const std::error_code&, const HostLookup::Results&) {
            answered.push_back(host);
        });
    }
    bool RunUntilAnswered(size_t count) {
        return run_until(loop, [&] { return answered.size() >= count; });
    }

    asio::io_context loop;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::unique_ptr<HostLookup> lookup;
    std::vector<std::string> answered;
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

INSTANTIATE_TEST_SUITE_P(Ways, HostLookupGiveUp, ::testing::Values(GiveUp::cancel, GiveUp::destroy),
                         [](const ::testing::TestParamInfo<GiveUp>& param_info) {
                             return std::string(name_of(param_info.param));
                         });

}  // namespace
}  // namespace kovrel::test
