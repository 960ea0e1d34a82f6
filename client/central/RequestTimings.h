#pragma once
// Timing of the client's requests to the central server: the reply time-outs,
// the pause after a failed try and the authorisation back-off.
//
// The back-off counts ticks of the client timer (one tick every 10 ms). The
// server gives its pause in tenths of a second, so a pause of P waits P x 10
// ticks; every further authorisation doubles the pause, up to ten minutes.

#include <optional>

struct TRequestTimings
{
    int PortTestTimeoutMs = 10000; // "PORTTEST"
    int ReplyTimeoutMs = 15000; // "AUTHORIZE", "STAMP", "VALIDATE", trust query
    int RetryPauseMs = 5000; // after a failed "AUTHORIZE" or "STAMP" try
};

// The timings in force. Test builds divide the product's values by
// KESTRELVANE_TEST_TIME_DIVISOR when that is set above 1.
TRequestTimings RequestTimings();
// Replaces the timings for the tests of this process; nullopt restores them.
void SetRequestTimings(std::optional<TRequestTimings> timings);

inline constexpr int BackoffTickMs = 10;
// Ten minutes: the longest pause between two authorisations.
inline constexpr int MaxBackoffTicks = 10 * 60 * 1000 / BackoffTickMs;

// The next pause after a doubling, capped.
int DoubledBackoff(int ticks);
// A pause given in tenths of a second, in ticks, capped; negative gives 0.
int BackoffTicksForPause(int pauseTenths);
