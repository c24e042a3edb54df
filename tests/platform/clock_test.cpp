// The host's BIOS count and calendar clock against a stand-in for the
// system clocks: summer-time days, a wall clock that steps, and midnight.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <time.h>

#include "platform/host/host.h"
#include "platform/pc.h"

namespace {

const double TICKS_PER_SECOND = 1193180.0 / 65536.0;
// Eastern time: summer time from the second Sunday of March to the first
// Sunday of November, changing at 02:00 local.
const char *const EASTERN = "EST5EDT,M3.2.0,M11.1.0";

struct fake_clock {
    struct timespec wall;
    struct timespec steady;
} fake;

int fake_read(clockid_t clock, struct timespec *t)
{
    *t = (clock == CLOCK_REALTIME || clock == CLOCK_REALTIME_COARSE) ? fake.wall : fake.steady;
    return 0;
}

void advance(struct timespec *t, double seconds)
{
    long long ns = (long long)t->tv_sec * 1000000000LL + t->tv_nsec + (long long)(seconds * 1e9);
    t->tv_sec = (time_t)(ns / 1000000000LL);
    t->tv_nsec = (long)(ns % 1000000000LL);
}

struct clock_case {
    const char *name;
    time_t start_utc;       // the wall clock when the program starts
    double wall_step;       // the wall clock jumps by this much during the wait
    double seconds;         // steady time the wait lasts
    bool midnight_p;        // the BIOS reports midnight during the wait
};

// Counts ticks the way the serial driver's waits do: the midnight flag
// adds a day of ticks to a correction.
TEST(HostClock, WaitsLastTheirTicksWhateverTheWallClockDoes)
{
    const clock_case cases[] = {
        // 2026-11-01 is a 25-hour day; 23:30 EST is 04:30 UTC the next day.
        {"an hour before midnight on the day summer time ends", 1793593800, 0, 11, false},
        // 2026-03-08 is a 23-hour day; 23:59:50 EDT is 03:59:50 UTC the next day.
        {"across midnight on the day summer time starts", 1773028790, 0, 20, true},
        {"a wall clock stepped back an hour", 1781000000, -3600, 11, false},
        {"a wall clock stepped forward a day", 1781000000, 86400, 11, false},
        // 2026-06-10 23:59:59 EDT.
        {"across an ordinary midnight", 1781150399, 0, 3, true},
    };
    setenv("TZ", EASTERN, 1);
    tzset();
    int (*saved)(clockid_t, struct timespec *) = host_clock_read;
    host_clock_read = fake_read;
    for (const clock_case &c : cases) {
        fake.wall = {c.start_utc, 0};
        fake.steady = {1000, 0};
        host_clock_restart();
        bool midnight_p = false;
        uint32_t start = bios_ticks(&midnight_p);
        uint32_t calendar_start = calendar_seconds();
        EXPECT_LT(start, (uint32_t)TICKS_PER_DAY) << c.name;
        advance(&fake.wall, c.wall_step);
        int32_t correction = 0;
        bool seen_p = false;
        uint32_t reading = start;
        for (double t = 0; t < c.seconds; t += 0.01) {
            advance(&fake.steady, 0.01);
            advance(&fake.wall, 0.01);
            reading = bios_ticks(&midnight_p);
            if (midnight_p) {
                EXPECT_FALSE(seen_p) << c.name << ": midnight is reported once";
                seen_p = true;
                correction += TICKS_PER_DAY;
            }
        }
        int32_t elapsed = (int32_t)(reading + correction - start);
        EXPECT_NEAR(elapsed, c.seconds * TICKS_PER_SECOND, 1.5) << c.name;
        EXPECT_EQ(seen_p, c.midnight_p) << c.name;
        EXPECT_NEAR((double)(calendar_seconds() - calendar_start), c.seconds, 1.0) << c.name;
    }
    host_clock_read = saved;
    host_clock_restart();
    unsetenv("TZ");
    tzset();
}

TEST(HostClock, TheCountStartsAtTheLocalTimeOfDay)
{
    setenv("TZ", EASTERN, 1);
    tzset();
    int (*saved)(clockid_t, struct timespec *) = host_clock_read;
    host_clock_read = fake_read;
    // 2026-11-01 23:30 EST: 23.5 hours of ticks, although 24.5 hours have
    // passed since the local midnight.
    fake.wall = {1793593800, 0};
    fake.steady = {1000, 0};
    host_clock_restart();
    EXPECT_NEAR((double)bios_ticks(nullptr), 23.5 * 3600 * TICKS_PER_SECOND, 1.0);
    host_clock_read = saved;
    host_clock_restart();
    unsetenv("TZ");
    tzset();
}

}  // namespace
