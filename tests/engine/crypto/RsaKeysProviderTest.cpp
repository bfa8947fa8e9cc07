#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/crypto/RsaKeysProvider.h"
#include "support/CapturedLog.h"
#include "support/WaitUntil.h"

namespace kovrel {
namespace {

using namespace std::chrono_literals;
constexpr auto kDeadline = 30s;

// Runs body and aborts the whole program if it has not ended by the deadline:
// a lost wake-up must fail the run, not hang it.
template <typename Body>
void within_deadline(const char* what, Body body) {
    auto done = std::async(std::launch::async, body);
    if (done.wait_for(kDeadline) != std::future_status::ready) {
        std::fprintf(stderr, "%s did not end within the deadline\n", what);
        std::abort();
    }
    done.get();
}

// One real key made once; the fake generator hands out copies of it, which
// are separate objects, so the sanitizers see any copy that leaks.
EVP_PKEY* template_key() {
    static RsaKey key = generate_rsa_key();
    return key.get();
}

// A generator that counts its calls, can be held at a gate and can fail.
class FakeGenerator {
public:
    RsaKeysProvider::Generator Function() {
        return [this] { return Make(); };
    }
    // Holds every generation at the gate until Open.
    void Close() { SetAllowed(0); }
    void Open() { SetAllowed(-1); }
    // Lets exactly this many generations through a closed gate.
    void Allow(int count) { SetAllowed(count); }
    void FailNext(int count) { failures_ = count; }
    int calls() const { return calls_; }
    int made() const { return made_; }

private:
    RsaKey Make() {
        ++calls_;
        {
            std::unique_lock<std::mutex> lock(mutex_);
            gate_.wait(lock, [this] { return allowed_ != 0; });
            if (allowed_ > 0) --allowed_;
        }
        if (failures_ > 0) {
            --failures_;
            return nullptr;
        }
        ++made_;
        return RsaKey(EVP_PKEY_dup(template_key()));
    }

    void SetAllowed(int allowed) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            allowed_ = allowed;
        }
        gate_.notify_all();
    }

    std::mutex mutex_;
    std::condition_variable gate_;
    int allowed_ = -1;
    std::atomic<int> calls_{0};
    std::atomic<int> made_{0};
    std::atomic<int> failures_{0};
};

class RsaKeysProviderTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_NE(template_key(), nullptr); }

    test::CapturedLog log_{kLogDebug};
    FakeGenerator fake_;
};

TEST_F(RsaKeysProviderTest, RealKeysAreUsable1024BitPairsWithExponent65537) {
    RsaKeysProvider provider(1);
    RsaKey key;
    within_deadline("Take", [&] { key = provider.Take(); });
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_get_base_id(key.get()), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(key.get()), 1024);
    BIGNUM* exponent = nullptr;
    ASSERT_EQ(EVP_PKEY_get_bn_param(key.get(), OSSL_PKEY_PARAM_RSA_E, &exponent), 1);
    EXPECT_EQ(BN_get_word(exponent), 65537u);
    BN_free(exponent);

    // A PKCS#1 v1.5 round trip, as the handshake does it.
    const unsigned char secret[16] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    unsigned char sealed[128];
    unsigned char opened[128];
    std::size_t sealed_size = sizeof sealed;
    std::size_t opened_size = sizeof opened;
    EVP_PKEY_CTX* context = EVP_PKEY_CTX_new(key.get(), nullptr);
    ASSERT_NE(context, nullptr);
    EXPECT_EQ(EVP_PKEY_encrypt_init(context), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_encrypt(context, sealed, &sealed_size, secret, sizeof secret), 1);
    EXPECT_EQ(sealed_size, 128u);
    EXPECT_EQ(EVP_PKEY_decrypt_init(context), 1);
    EXPECT_EQ(EVP_PKEY_CTX_set_rsa_padding(context, RSA_PKCS1_PADDING), 1);
    EXPECT_EQ(EVP_PKEY_decrypt(context, opened, &opened_size, sealed, sealed_size), 1);
    EVP_PKEY_CTX_free(context);
    ASSERT_EQ(opened_size, sizeof secret);
    EXPECT_EQ(std::memcmp(opened, secret, sizeof secret), 0);
}

bool eventually(const std::function<bool()>& condition) {
    return test::wait_until(condition, kDeadline);
}

TEST_F(RsaKeysProviderTest, TakeWaitsForTheFirstKey) {
    fake_.Close();
    RsaKeysProvider provider(2, fake_.Function());
    auto taken = std::async(std::launch::async, [&] { return provider.Take(); });
    ASSERT_TRUE(eventually([&] { return fake_.calls() == 1; }));
    EXPECT_EQ(taken.wait_for(100ms), std::future_status::timeout);
    fake_.Open();
    ASSERT_EQ(taken.wait_for(kDeadline), std::future_status::ready);
    EXPECT_TRUE(taken.get());
}

TEST_F(RsaKeysProviderTest, EachTakeFromAFullCacheCausesExactlyOneRefill) {
    RsaKeysProvider provider(3, fake_.Function());
    ASSERT_TRUE(eventually([&] { return fake_.made() == 3; }));
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(fake_.calls(), 3) << "the key thread must rest while the cache is full";

    for (int take = 1; take <= 3; ++take) {
        within_deadline("Take", [&] { EXPECT_TRUE(provider.Take()); });
        ASSERT_TRUE(eventually([&] { return fake_.made() == 3 + take; }));
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(fake_.calls(), 3 + take);
    }
}

TEST_F(RsaKeysProviderTest, CacheSizeZeroServesTakersLikeSizeOne) {
    RsaKeysProvider provider(0, fake_.Function());
    within_deadline("Take", [&] { EXPECT_TRUE(provider.Take()); });
    ASSERT_TRUE(eventually([&] { return fake_.made() == 2; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(fake_.calls(), 2);
}

class RsaKeysProviderStress : public RsaKeysProviderTest, public ::testing::WithParamInterface<int> {};

TEST_P(RsaKeysProviderStress, ManyTakersOnASmallCacheAllGetKeys) {
    constexpr int kTakers = 8;
    constexpr int kTakesEach = 150;
    auto provider = std::make_shared<RsaKeysProvider>(GetParam(), fake_.Function());
    within_deadline("the takers", [&] {
        std::vector<std::thread> takers;
        std::atomic<int> missing{0};
        for (int t = 0; t < kTakers; ++t)
            takers.emplace_back([&] {
                for (int n = 0; n < kTakesEach; ++n)
                    if (!provider->Take()) ++missing;
            });
        for (auto& taker : takers) taker.join();
        EXPECT_EQ(missing, 0);
    });
    EXPECT_GE(fake_.made(), kTakers * kTakesEach);
    within_deadline("the provider's destruction", [&] { provider.reset(); });
}

INSTANTIATE_TEST_SUITE_P(CacheSizes, RsaKeysProviderStress, ::testing::Values(1, 2));

TEST_F(RsaKeysProviderTest, TakeGivesNoneOnceStoppingEvenWithKeysCached) {
    RsaKeysProvider provider(2, fake_.Function());
    ASSERT_TRUE(eventually([&] { return fake_.made() == 2; }));
    provider.Stop();
    EXPECT_FALSE(provider.Take());
    provider.Stop();  // a second stop is harmless
}

TEST_F(RsaKeysProviderTest, StopReleasesWaitingTakersWhileAKeyIsBeingMade) {
    fake_.Close();
    auto provider = std::make_shared<RsaKeysProvider>(1, fake_.Function());
    std::vector<std::future<RsaKey>> takers;
    for (int n = 0; n < 3; ++n)
        takers.push_back(std::async(std::launch::async, [provider] { return provider->Take(); }));
    ASSERT_TRUE(eventually([&] { return fake_.calls() == 1; }));

    // Stop waits for the generation in progress, but the takers are let go at once.
    auto stopped = std::async(std::launch::async, [provider] { provider->Stop(); });
    for (auto& taker : takers) {
        ASSERT_EQ(taker.wait_for(kDeadline), std::future_status::ready);
        EXPECT_FALSE(taker.get());
    }
    EXPECT_EQ(stopped.wait_for(0s), std::future_status::timeout);
    fake_.Open();
    ASSERT_EQ(stopped.wait_for(kDeadline), std::future_status::ready);
}

TEST_F(RsaKeysProviderTest, DestroyedWhileGeneratingFreesEveryKey) {
    fake_.Close();
    auto provider = std::make_unique<RsaKeysProvider>(3, fake_.Function());
    fake_.Allow(2);
    ASSERT_TRUE(eventually([&] { return fake_.made() == 2; }));
    ASSERT_TRUE(eventually([&] { return fake_.calls() == 3; }));  // held inside the generator
    auto destroyed = std::async(std::launch::async, [&] { provider.reset(); });
    EXPECT_EQ(destroyed.wait_for(100ms), std::future_status::timeout);
    fake_.Open();
    ASSERT_EQ(destroyed.wait_for(kDeadline), std::future_status::ready);
    EXPECT_EQ(fake_.made(), 3);  // the sanitizers' leak check sees whether all three were freed
}

TEST_F(RsaKeysProviderTest, FailedGenerationIsLoggedAndRetried) {
    fake_.FailNext(2);
    RsaKeysProvider provider(1, fake_.Function(), 10ms);
    RsaKey key;
    within_deadline("Take", [&] { key = provider.Take(); });
    EXPECT_TRUE(key);
    EXPECT_GE(fake_.calls(), 3);
    const auto logged = log_.Captured();
    ASSERT_GE(logged.size(), 2u);
    EXPECT_EQ(logged[0], "3 rsa: RSA key generation failed: unknown error");
    EXPECT_EQ(logged[1], logged[0]);
}

TEST_F(RsaKeysProviderTest, AThrowingGeneratorIsRetriedToo) {
    const struct {
        std::function<void()> fail;
        const char* logged;
    } cases[] = {
        {[] { throw std::runtime_error("no entropy"); }, "RSA key generation failed: no entropy"},
        {[] { throw 42; }, "RSA key generation failed: unknown exception"},
    };
    for (const auto& c : cases) {
        std::atomic<int> calls{0};
        RsaKeysProvider provider(
            1,
            [&]() -> RsaKey {
                if (++calls == 1) c.fail();
                return RsaKey(EVP_PKEY_dup(template_key()));
            },
            10ms);
        within_deadline("Take", [&] { EXPECT_TRUE(provider.Take()); });
        EXPECT_EQ(log_.Count(kLogErr, c.logged), 1u);
    }
}

}  // namespace
}  // namespace kovrel
