#include "UpdateSignature.h"

#include "UpdateKey.h"

#include <sodium.h>

namespace {
QByteArray builtInKey()
{
    return QByteArray::fromHex(QByteArray(kv::build::UpdatePublicKey));
}
} // namespace

bool HasUpdateKey()
{
    return builtInKey().size() == crypto_sign_PUBLICKEYBYTES;
}

bool VerifyUpdateSignature(const QByteArray &data, const QByteArray &signature)
{
    return VerifyDetachedSignature(data, signature, builtInKey());
}

bool VerifyDetachedSignature(const QByteArray &data, const QByteArray &signature, const QByteArray &publicKey)
{
    if (sodium_init() < 0)
        return false;
    if (signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char *>(signature.constData()),
                                       reinterpret_cast<const unsigned char *>(data.constData()),
                                       quint64(data.size()),
                                       reinterpret_cast<const unsigned char *>(publicKey.constData()))
        == 0;
}
