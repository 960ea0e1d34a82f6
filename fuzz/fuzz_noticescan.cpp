// The notice scan of outgoing mail: the same output however the blocks are
// cut, and the message itself unchanged but for the notices put in.
#include "FuzzInput.h"
#include "NoticeScanner.h"

namespace {

struct rScan
{
    QByteArray out;
    qsizetype consumed = 0;
    bool finished = false;
    int inserted = 0;
};

rScan scan(const QByteArray &data, const QList<qsizetype> &cuts)
{
    TNoticeScanner scanner;
    rScan result;
    qsizetype from = 0;
    QList<qsizetype> ends = cuts;
    ends.append(data.size());
    for (const qsizetype end : ends) {
        qsizetype consumed = 0;
        result.out += scanner.Feed(QByteArrayView(data).sliced(from, end - from), &consumed);
        KV_FUZZ_CHECK(consumed >= 0 && consumed <= end - from);
        result.consumed += consumed;
        if (consumed < end - from)
            break;
        from = end;
    }
    result.finished = scanner.Finished();
    result.out += scanner.TakeHeld();
    result.inserted = scanner.NoticesInserted();
    return result;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kvfuzz::Input input(data, size);
    const quint32 seed = input.byte() | quint32(input.byte()) << 8;
    const QByteArray message = input.rest();

    const rScan whole = scan(message, {});
    const rScan cut = scan(message, kvfuzz::cuts(seed, message.size(), 1 + seed % 8));
    KV_FUZZ_CHECK(cut.out == whole.out);
    KV_FUZZ_CHECK(cut.consumed == whole.consumed);
    KV_FUZZ_CHECK(cut.finished == whole.finished);
    KV_FUZZ_CHECK(cut.inserted == whole.inserted);
    KV_FUZZ_CHECK(whole.inserted <= 2);
    if (whole.inserted == 0)
        KV_FUZZ_CHECK(whole.out == message.first(whole.consumed));
    else
        KV_FUZZ_CHECK(whole.out.size() > whole.consumed);
    return 0;
}
