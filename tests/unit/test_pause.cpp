// The program's only way of waiting: a pause ends, whatever length it is given, and a signal
// handler that runs during it does not cut it short.
#include "system.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>

namespace {

void on_alarm(int) {}

TEST(Pause, EndsForZeroAndNegativeLengths)
{
    // A pause that never ends would be killed by the alarm and fail the test.
    alarm(10);
    for (int ms : {0, -1, -999, -1000, -2147483647 - 1})
        pause_ms(ms);
    alarm(0);
}

TEST(Pause, ASignalHandlerDoesNotCutItShort)
{
    struct sigaction sa {};
    sa.sa_handler = on_alarm;  // no SA_RESTART: the sleep is interrupted
    struct sigaction old {};
    ASSERT_EQ(sigaction(SIGALRM, &sa, &old), 0);
    itimerval timer{};
    timer.it_value.tv_usec = 20000;
    ASSERT_EQ(setitimer(ITIMER_REAL, &timer, nullptr), 0);
    auto start = std::chrono::steady_clock::now();
    pause_ms(120);
    auto slept = std::chrono::steady_clock::now() - start;
    sigaction(SIGALRM, &old, nullptr);
    EXPECT_GE(slept, std::chrono::milliseconds(120));
}

}  // namespace
