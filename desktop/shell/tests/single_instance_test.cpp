#include "single_instance.hpp"

#include "db_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <future>

namespace quillet::shell {
namespace {

// The second launch's request reaches the first process's main loop; once the first is gone
// nobody answers and the second must fall back to telling the user.
TEST(single_instance, threaded_a_second_launch_brings_the_first_window_forward) {
    testing::TempDir dir;
    EXPECT_FALSE(ask_to_present(dir.path()));  // nobody listens yet

    int presented = 0;
    {
        auto listener = PresentListener::start(dir.path(), [&] { ++presented; });
        ASSERT_TRUE(listener);
        for (int round = 1; round <= 2; ++round) {
            auto asked = std::async(std::launch::async, [&] { return ask_to_present(dir.path()); });
            while (presented < round) g_main_context_iteration(nullptr, TRUE);
            EXPECT_TRUE(asked.get());
        }
    }
    EXPECT_EQ(presented, 2);
    EXPECT_FALSE(std::filesystem::exists(dir.path() / "instance.sock"));
    EXPECT_FALSE(ask_to_present(dir.path()));

    // A socket file left by a process that ended is replaced.
    {
        auto stale = PresentListener::start(dir.path(), [] {});
        ASSERT_TRUE(stale);
        auto again = PresentListener::start(dir.path(), [&] { ++presented; });
        ASSERT_TRUE(again);
        auto asked = std::async(std::launch::async, [&] { return ask_to_present(dir.path()); });
        while (presented < 3) g_main_context_iteration(nullptr, TRUE);
        EXPECT_TRUE(asked.get());
    }
}

}  // namespace
}  // namespace quillet::shell
