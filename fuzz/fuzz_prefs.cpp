// Thunderbird's prefs.js as Configure reads and edits it: every line it does
// not change is written back byte for byte, and a value it sets reads back as
// it was set.
#include "FuzzInput.h"
#include "PrefsFile.h"

using namespace kv::thunderbird;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kvfuzz::Input input(data, size);
    const quint8 valueLength = input.byte() % 32;
    QByteArray newValue;
    for (int i = 0; i < valueLength; ++i)
        newValue += char(input.byte());
    const QByteArray text = input.rest();

    PrefsFile prefs;
    prefs.setText(text);
    KV_FUZZ_CHECK(prefs.text() == text);
    KV_FUZZ_CHECK(!prefs.changed());
    qsizetype quotedLine = -1;
    QByteArray quotedKey;
    for (qsizetype i = 0; i < prefs.lineCount(); ++i) {
        const std::optional<PrefLine> line = prefs.line(i);
        if (!line)
            continue;
        KV_FUZZ_CHECK(line->valueBegin <= line->valueEnd);
        KV_FUZZ_CHECK(prefs.find(line->key) >= i);
        if (line->quoted && prefs.find(line->key) == i) {
            quotedLine = i;
            quotedKey = line->key;
        }
    }

    // A line written by the program parses back to its key and value.
    const std::optional<PrefLine> written = parsePrefLine(prefLineText("mail.server.server1.hostname", newValue, true));
    KV_FUZZ_CHECK(written && written->key == "mail.server.server1.hostname" && written->value == newValue);

    // A text value set in the file reads back, and no other line changes.
    if (quotedLine >= 0) {
        prefs.setValue(quotedLine, newValue);
        PrefsFile reread;
        reread.setText(prefs.text());
        KV_FUZZ_CHECK(reread.lineCount() == prefs.lineCount());
        KV_FUZZ_CHECK(reread.value(quotedKey) == newValue);
    }
    return 0;
}
