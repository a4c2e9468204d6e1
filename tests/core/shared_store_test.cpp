#include "core/shared_store.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace kestrum {
namespace {

void fail_while_holding(SharedStore<std::vector<int>>& store) {
    try {
        store.with([](std::vector<int>& v) {
            v.push_back(99);  // half-done update
            throw std::runtime_error("holder failed");
        });
    } catch (const std::runtime_error&) {
    }
}

TEST(SharedStore, HolderFailingUnderTheLockPoisonsForGood) {
    SharedStore<std::vector<int>> store;
    store.set({1, 2, 3});
    fail_while_holding(store);

    EXPECT_TRUE(store.lock().poisoned());
    EXPECT_TRUE(store.snapshot().empty());
    store.set({4, 5});  // dropped
    EXPECT_TRUE(store.snapshot().empty());
    EXPECT_FALSE(store.with([](std::vector<int>& v) { return v.size(); }).has_value());
    EXPECT_FALSE(store.with([](std::vector<int>&) {}));
}

TEST(SharedStore, PoisonedOptionalStoreReadsAsNone) {
    SharedStore<std::optional<std::string>> store;
    store.set(std::string("kept"));
    try {
        auto guard = store.lock();
        throw std::runtime_error("fail");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(store.snapshot(), std::nullopt);
}

// A destructor that runs during unwinding may use a store: it was already failing when it
// took the lock, so it leaves the store usable.
struct StoreUserInDestructor {
    SharedStore<std::vector<int>>* store;
    ~StoreUserInDestructor() { store->set({7}); }
};

TEST(SharedStore, ThreadAlreadyFailingWhenTakingTheLockDoesNotPoison) {
    SharedStore<std::vector<int>> store;
    try {
        StoreUserInDestructor user{&store};
        throw std::runtime_error("fail outside the lock");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(store.lock().poisoned());
    EXPECT_EQ(store.snapshot(), std::vector<int>{7});
}

TEST(SharedStore, TryLockGivesUpWhileAnotherThreadHoldsIt) {
    SharedStore<int> store;
    auto held = store.lock();
    bool got = true;
    std::thread other([&] { got = store.try_lock().has_value(); });
    other.join();
    EXPECT_FALSE(got);
}

TEST(SharedStore, ReadersSeeWholeListsWhileWritersReplaceThem) {
    SharedStore<std::vector<int>> store;
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) store.set(std::vector<int>(static_cast<std::size_t>(i % 50), i));
    });
    for (int i = 0; i < 2000; ++i) {
        auto copy = store.snapshot();
        for (int v : copy) ASSERT_EQ(v, copy.front());
        if (!copy.empty()) {
            ASSERT_EQ(copy.size(), static_cast<std::size_t>(copy.front() % 50));
        }
    }
    writer.join();
}

}  // namespace
}  // namespace kestrum
