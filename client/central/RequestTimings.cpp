#include "RequestTimings.h"

#include <QtGlobal>

#include <algorithm>

namespace {

std::optional<TRequestTimings> g_timings;

TRequestTimings productTimings()
{
    TRequestTimings timings;
#ifdef KV_TEST_HOOKS
    bool ok = false;
    const int divisor = qEnvironmentVariableIntValue("KESTRELVANE_TEST_TIME_DIVISOR", &ok);
    if (ok && divisor > 1) {
        timings.PortTestTimeoutMs /= divisor;
        timings.ReplyTimeoutMs /= divisor;
        timings.RetryPauseMs /= divisor;
    }
#endif
    return timings;
}

} // namespace

TRequestTimings RequestTimings()
{
    return g_timings ? *g_timings : productTimings();
}

void SetRequestTimings(std::optional<TRequestTimings> timings)
{
    g_timings = timings;
}

int DoubledBackoff(int ticks)
{
    return ticks >= MaxBackoffTicks / 2 ? MaxBackoffTicks : std::max(ticks, 0) * 2;
}

int BackoffTicksForPause(int pauseTenths)
{
    const int perTenth = 100 / BackoffTickMs;
    if (pauseTenths <= 0)
        return 0;
    return pauseTenths >= MaxBackoffTicks / perTenth ? MaxBackoffTicks : pauseTenths * perTenth;
}
