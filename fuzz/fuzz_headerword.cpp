// Encoded words and header text, as the preview and Replyward show subjects.
#include "FuzzInput.h"
#include "UTF8Decoder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray text(reinterpret_cast<const char *>(data), qsizetype(size));
    try {
        (void)TUTF8Decoder::DecodeHeaderWord(text);
    } catch (const EDecodeError &) {
        // An uneven base64 word: the caller shows the subject undecoded.
    }
    // Each "=XX" becomes one byte and nothing grows.
    KV_FUZZ_CHECK(TUTF8Decoder::DecodeQuotedText(text).size() <= text.size());
    (void)TUTF8Decoder::HeaderText(text);
    return 0;
}
