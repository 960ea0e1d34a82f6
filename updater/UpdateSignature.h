#pragma once
// Downloaded files are installed only when the maker signed them: an Ed25519
// detached signature ("<name>.sig", 64 bytes) made with the maker's private
// key, checked against the public key built into the program.

#include <QByteArray>

// Whether this build has a key; without one nothing can be installed.
bool HasUpdateKey();
bool VerifyUpdateSignature(const QByteArray &data, const QByteArray &signature);
// The same check against a given 32-byte public key.
bool VerifyDetachedSignature(const QByteArray &data, const QByteArray &signature, const QByteArray &publicKey);
