#pragma once
// Downloaded files are installed only when the maker signed them: each
// "<name>.sig" is a 64-byte Ed25519 detached signature, made with the
// maker's private key and checked against the public key built into the
// program, of the message
//
//   "Kestrelvane update 1" NUL name NUL version NUL SHA-256(bytes)
//
// where name is the file's name as the manifest lists it and version the
// version of its manifest line (empty for the manifest "Information.rtf"
// itself). A signed file served under another name, or for another version,
// does not match. Names cannot hold NUL, and the hash has a fixed length, so
// no two (name, version, bytes) give the same message.

#include <QByteArray>
#include <QString>

#include <memory>

struct crypto_hash_sha256_state;

// SHA-256 of bytes that come in pieces.
class TContentHash
{
public:
    TContentHash();
    ~TContentHash();
    void Add(const char *data, qint64 size);
    // The 32-byte digest; the hash is finished after it.
    QByteArray Result();

private:
    std::unique_ptr<crypto_hash_sha256_state> m_state;
};

QByteArray UpdateSignedMessage(const QString &name, const QString &version, const QByteArray &sha256);

// Whether this build has a key; without one nothing can be installed.
bool HasUpdateKey();
bool VerifyUpdateSignature(const QString &name, const QString &version, const QByteArray &sha256,
                           const QByteArray &signature);
// The same check of any message against a given 32-byte public key.
bool VerifyDetachedSignature(const QByteArray &message, const QByteArray &signature, const QByteArray &publicKey);
// The signature of the message with the 32-byte seed of a private key
// (empty when the seed has another length).
QByteArray SignUpdateMessage(const QByteArray &message, const QByteArray &seed);
// The public key of that seed (empty when the seed has another length).
QByteArray UpdatePublicKeyOf(const QByteArray &seed);
