// Where SMTP message data ends: the same place however the blocks are cut,
// and exactly where CR LF "." CR LF first appears after the DATA command's
// own CR LF.
#include "FuzzInput.h"
#include "SmtpDataEnd.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kvfuzz::Input input(data, size);
    const quint32 seed = input.byte() | quint32(input.byte()) << 8;
    const QByteArray message = input.rest();

    const qsizetype marker = (QByteArray("\r\n") + message).indexOf("\r\n.\r\n");
    const qsizetype expected = marker < 0 ? -1 : marker + 3;

    TSmtpDataEnd end;
    qsizetype found = -1;
    qsizetype from = 0;
    QList<qsizetype> ends = kvfuzz::cuts(seed, message.size(), seed % 6);
    ends.append(message.size());
    for (const qsizetype to : ends) {
        const qsizetype at = end.Find(QByteArrayView(message).sliced(from, to - from));
        if (at >= 0) {
            found = from + at;
            break;
        }
        from = to;
    }
    KV_FUZZ_CHECK(found == expected);
    return 0;
}
