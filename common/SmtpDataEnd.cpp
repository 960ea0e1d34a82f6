#include "SmtpDataEnd.h"

#include <algorithm>
#include <cstring>

namespace {
constexpr QByteArrayView Marker("\r\n.\r\n");
}

qsizetype TSmtpDataEnd::Find(QByteArrayView block)
{
    constexpr qsizetype tail = sizeof(m_tail);
    // An empty block (its data may be null) changes nothing.
    if (block.isEmpty())
        return -1;
    // An end that begins in the kept tail ends in the block's first bytes.
    char joined[tail + tail];
    const qsizetype head = std::min(block.size(), tail);
    std::memcpy(joined, m_tail, tail);
    std::memcpy(joined + tail, block.data(), size_t(head));
    const qsizetype early = QByteArrayView(joined, tail + head).indexOf(Marker);
    if (early >= 0)
        return early + Marker.size() - tail;
    const qsizetype at = block.indexOf(Marker);
    if (at >= 0)
        return at + Marker.size();
    if (block.size() >= tail) {
        std::memcpy(m_tail, block.data() + block.size() - tail, tail);
    } else {
        std::memmove(m_tail, m_tail + block.size(), size_t(tail - block.size()));
        std::memcpy(m_tail + tail - block.size(), block.data(), size_t(block.size()));
    }
    return -1;
}
