#pragma once
// What the maker runs to publish a release: a folder holding the manifest
// "Information.rtf" and every file it lists gets a "<name>.sig" beside each
// of them, in the layout that UpdateSignature checks.

#include "Exceptions.h"

#include <QString>
#include <QStringList>

KV_DECLARE_EXCEPTION(ESigningFailed, kv::Exception)

struct TSignedRelease
{
    // The names signed, the manifest first.
    QStringList Names;
    // The public key the programs are to be built with (64 hex digits).
    QByteArray PublicKey;
};

// keyFile holds the 32-byte seed of the maker's private key as 64 hex
// digits. A manifest that lists a file it may not, a listed file that is
// missing or one file under two versions is refused before anything is
// written.
TSignedRelease SignRelease(const QString &keyFile, const QString &folder);
