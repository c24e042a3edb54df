// The BIOS tick count and the calendar clock on the host.
//
// Both start from the wall clock when the program starts (the count is
// ticks since local midnight, as the BIOS keeps it) and run from then on by
// the steady clock alone: a summer-time change, an NTP step or `date -s`
// never stretches or cuts a wait.  The count wraps after a day of ticks by
// itself and reports that midnight once, as the BIOS does.
#include <time.h>

#include "platform/host/host.h"
#include "platform/machine.h"

static const uint64_t US_PER_SECOND = 1000000;
static const uint64_t NS_PER_US = 1000;
static const uint64_t US_PER_MS = 1000;
static const uint64_t SECONDS_PER_HOUR = 3600;
static const uint64_t SECONDS_PER_MINUTE = 60;
static const uint64_t TIMER_HZ = 1193180;
static const uint64_t TIMER_PERIODS_PER_TICK = 65536;
// The coarse clock is read from memory, without the precise clock's
// hardware read; its step (a scheduler tick) is far finer than a BIOS tick.
static const clockid_t STEADY_CLOCK = CLOCK_MONOTONIC_COARSE;

int (*host_clock_read)(clockid_t clock, struct timespec *t) = clock_gettime;

static struct {
    bool started_p;
    uint64_t steady_start_us;
    uint64_t day_start_us;   // local time of day at the start
    uint64_t wall_start_us;  // since the epoch, at the start
    uint64_t days_reported;  // whole BIOS days in the count at the last reading
    // Waits read the clock far more often than the coarse clock steps.
    struct timespec last_read;
    uint64_t last_us;
} clock_state;

static uint64_t timespec_us(const struct timespec &t)
{
    return (uint64_t)t.tv_sec * US_PER_SECOND + (uint64_t)t.tv_nsec / NS_PER_US;
}

static uint64_t ticks_at(uint64_t us) { return us * TIMER_HZ / (TIMER_PERIODS_PER_TICK * US_PER_SECOND); }

static void clock_start(void)
{
    struct timespec wall, steady;
    host_clock_read(CLOCK_REALTIME, &wall);
    host_clock_read(STEADY_CLOCK, &steady);
    struct tm local;
    localtime_r(&wall.tv_sec, &local);
    uint64_t seconds_of_day =
        (uint64_t)local.tm_hour * SECONDS_PER_HOUR + (uint64_t)local.tm_min * SECONDS_PER_MINUTE + (uint64_t)local.tm_sec;
    clock_state.day_start_us = seconds_of_day * US_PER_SECOND + (uint64_t)wall.tv_nsec / NS_PER_US;
    clock_state.wall_start_us = timespec_us(wall);
    clock_state.steady_start_us = timespec_us(steady);
    clock_state.days_reported = ticks_at(clock_state.day_start_us) / TICKS_PER_DAY;
    clock_state.last_read = steady;
    clock_state.last_us = 0;
    clock_state.started_p = true;
}

void host_clock_restart(void) { clock_state.started_p = false; }

// Microseconds of steady time since the start.
static uint64_t elapsed_us(void)
{
    struct timespec now;
    host_clock_read(STEADY_CLOCK, &now);
    if (now.tv_sec == clock_state.last_read.tv_sec && now.tv_nsec == clock_state.last_read.tv_nsec)
        return clock_state.last_us;
    uint64_t us = timespec_us(now);
    clock_state.last_read = now;
    clock_state.last_us = us > clock_state.steady_start_us ? us - clock_state.steady_start_us : 0;
    return clock_state.last_us;
}

// Microseconds since the local midnight before the start.
static uint64_t day_us(void)
{
    if (!clock_state.started_p)
        clock_start();
    return clock_state.day_start_us + elapsed_us();
}

uint64_t host_steady_us(void)
{
    if (!clock_state.started_p)
        clock_start();
    return elapsed_us();
}

uint32_t bios_ticks(bool *midnight_p)
{
    platform_enter();
    uint64_t ticks = ticks_at(day_us());
    uint64_t days = ticks / TICKS_PER_DAY;
    if (midnight_p)
        *midnight_p = days > clock_state.days_reported;
    clock_state.days_reported = days;
    return (uint32_t)(ticks % TICKS_PER_DAY);
}

uint32_t calendar_seconds(void)
{
    platform_enter();
    uint64_t since_midnight = day_us();
    return (uint32_t)((clock_state.wall_start_us + since_midnight - clock_state.day_start_us) / US_PER_SECOND);
}

int host_ms_to_next_tick(void)
{
    static uint64_t clock_step_us;
    if (clock_step_us == 0) {
        struct timespec step;
        clock_step_us = 1;
        if (clock_getres(STEADY_CLOCK, &step) == 0 && step.tv_sec == 0 && step.tv_nsec > (long)NS_PER_US)
            clock_step_us = (uint64_t)step.tv_nsec / NS_PER_US;
    }
    uint64_t us = day_us();
    uint64_t next_us =
        ((ticks_at(us) + 1) * TIMER_PERIODS_PER_TICK * US_PER_SECOND + TIMER_HZ - 1) / TIMER_HZ;
    // Until the coarse clock has caught up with that moment too.
    uint64_t wait_us = (next_us > us ? next_us - us : 0) + clock_step_us;
    return (int)(wait_us / US_PER_MS + 1);
}
