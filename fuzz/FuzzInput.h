#pragma once
// What every fuzz target shares: the entry point that libFuzzer and the
// corpus replay both call, a reader that takes a target's choices from the
// front of its input, and a check that stops the run with a message when a
// property fails (so that libFuzzer keeps the input).

#include <QByteArray>
#include <QByteArrayView>
#include <QList>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace kvfuzz {

[[noreturn]] inline void fail(const char *what, const char *file, int line)
{
    std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
    std::fflush(stderr);
    std::abort();
}

// The input, with the choices taken off its front; what is left is the
// text under test.
class Input
{
public:
    Input(const uint8_t *data, size_t size) : m_data(reinterpret_cast<const char *>(data), qsizetype(size)) {}

    // One byte of choice; 0 once the input is used up.
    quint8 byte()
    {
        if (m_data.isEmpty())
            return 0;
        const quint8 b = quint8(m_data.front());
        m_data = m_data.sliced(1);
        return b;
    }
    bool flag() { return byte() & 1; }
    QByteArray rest() const { return m_data.toByteArray(); }
    QByteArrayView restView() const { return m_data; }

private:
    QByteArrayView m_data;
};

// Up to `count` cut positions in [0, size], ascending, from the seed: the
// same input always cuts the same way.
inline QList<qsizetype> cuts(quint32 seed, qsizetype size, int count)
{
    QList<qsizetype> result;
    if (size == 0)
        return result;
    quint32 state = seed * 2654435761u + 1;
    for (int i = 0; i < count; ++i) {
        state = state * 1664525u + 1013904223u;
        result.append(qsizetype(state % quint32(size + 1)));
    }
    std::sort(result.begin(), result.end());
    return result;
}

} // namespace kvfuzz

#define KV_FUZZ_CHECK(condition)                                                                                       \
    do {                                                                                                               \
        if (!(condition))                                                                                              \
            ::kvfuzz::fail(#condition, __FILE__, __LINE__);                                                            \
    } while (false)
