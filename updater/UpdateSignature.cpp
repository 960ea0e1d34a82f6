#include "UpdateSignature.h"

#include "UpdateKey.h"

#include <sodium.h>

namespace {

const QByteArray MessagePrefix = QByteArrayLiteral("Kestrelvane update 1");

QByteArray builtInKey()
{
    return QByteArray::fromHex(QByteArray(kv::build::UpdatePublicKey));
}

bool sodiumReady()
{
    static const bool ready = sodium_init() >= 0;
    return ready;
}

const unsigned char *bytes(const QByteArray &data)
{
    return reinterpret_cast<const unsigned char *>(data.constData());
}

} // namespace

TContentHash::TContentHash() : m_state(std::make_unique<crypto_hash_sha256_state>())
{
    crypto_hash_sha256_init(m_state.get());
}

TContentHash::~TContentHash() = default;

void TContentHash::Add(const char *data, qint64 size)
{
    crypto_hash_sha256_update(m_state.get(), reinterpret_cast<const unsigned char *>(data), quint64(size));
}

QByteArray TContentHash::Result()
{
    QByteArray digest(crypto_hash_sha256_BYTES, 0);
    crypto_hash_sha256_final(m_state.get(), reinterpret_cast<unsigned char *>(digest.data()));
    return digest;
}

QByteArray UpdateSignedMessage(const QString &name, const QString &version, const QByteArray &sha256)
{
    return MessagePrefix + '\0' + name.toUtf8() + '\0' + version.toUtf8() + '\0' + sha256;
}

bool HasUpdateKey()
{
    return builtInKey().size() == crypto_sign_PUBLICKEYBYTES;
}

bool VerifyUpdateSignature(const QString &name, const QString &version, const QByteArray &sha256,
                           const QByteArray &signature)
{
    if (sha256.size() != crypto_hash_sha256_BYTES || name.contains(QChar(0)) || version.contains(QChar(0)))
        return false;
    return VerifyDetachedSignature(UpdateSignedMessage(name, version, sha256), signature, builtInKey());
}

bool VerifyDetachedSignature(const QByteArray &message, const QByteArray &signature, const QByteArray &publicKey)
{
    if (!sodiumReady() || signature.size() != crypto_sign_BYTES || publicKey.size() != crypto_sign_PUBLICKEYBYTES)
        return false;
    return crypto_sign_verify_detached(bytes(signature), bytes(message), quint64(message.size()), bytes(publicKey)) == 0;
}

namespace {
// The key pair of a seed; false when the seed has another length.
bool keyPair(const QByteArray &seed, QByteArray &publicKey, QByteArray &secretKey)
{
    if (!sodiumReady() || seed.size() != crypto_sign_SEEDBYTES)
        return false;
    publicKey = QByteArray(crypto_sign_PUBLICKEYBYTES, 0);
    secretKey = QByteArray(crypto_sign_SECRETKEYBYTES, 0);
    crypto_sign_seed_keypair(reinterpret_cast<unsigned char *>(publicKey.data()),
                             reinterpret_cast<unsigned char *>(secretKey.data()), bytes(seed));
    return true;
}
} // namespace

QByteArray SignUpdateMessage(const QByteArray &message, const QByteArray &seed)
{
    QByteArray publicKey;
    QByteArray secretKey;
    if (!keyPair(seed, publicKey, secretKey))
        return {};
    QByteArray signature(crypto_sign_BYTES, 0);
    crypto_sign_detached(reinterpret_cast<unsigned char *>(signature.data()), nullptr, bytes(message),
                         quint64(message.size()), bytes(secretKey));
    sodium_memzero(secretKey.data(), size_t(secretKey.size()));
    return signature;
}

QByteArray UpdatePublicKeyOf(const QByteArray &seed)
{
    QByteArray publicKey;
    QByteArray secretKey;
    if (!keyPair(seed, publicKey, secretKey))
        return {};
    sodium_memzero(secretKey.data(), size_t(secretKey.size()));
    return publicKey;
}
