// The address of an address header, as the classification reads From and
// Reply-To.
#include "FuzzInput.h"
#include "MailAddress.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray value(reinterpret_cast<const char *>(data), qsizetype(size));
    const QByteArray address = HeaderAddress(value);
    // The address is taken from the value, never made longer than it.
    KV_FUZZ_CHECK(address.size() <= value.size());
    return 0;
}
