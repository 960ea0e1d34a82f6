#include "ReleaseSigning.h"

#include "FileNames.h"
#include "Manifest.h"
#include "RtfText.h"
#include "UpdateSignature.h"

#include <QFile>
#include <QSaveFile>

namespace {

QByteArray readAll(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ESigningFailed(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    return file.readAll();
}

QByteArray hashOf(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw ESigningFailed(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    TContentHash hash;
    char buffer[65536];
    qint64 n;
    while ((n = file.read(buffer, sizeof buffer)) > 0)
        hash.Add(buffer, n);
    if (n < 0)
        throw ESigningFailed(QStringLiteral("Cannot read %1: %2").arg(path, file.errorString()));
    return hash.Result();
}

} // namespace

TSignedRelease SignRelease(const QString &keyFile, const QString &folder)
{
    const QByteArray seed = QByteArray::fromHex(readAll(keyFile).trimmed());
    const QString infoName = QString(kv::files::Information);
    const TManifest manifest = ParseManifest(RtfToText(readAll(folder + QLatin1Char('/') + infoName)));

    // name -> version, in manifest order; the manifest itself has none.
    QList<std::pair<QString, QString>> files{{infoName, QString()}};
    for (const TManifestLine &line : manifest.Lines) {
        if (line.FileName.isEmpty())
            continue;
        if (!IsUpdatableFileName(line.FileName))
            throw ESigningFailed(QStringLiteral("The manifest lists a file that cannot be installed: ") + line.FileName);
        const auto known = std::find_if(files.begin(), files.end(), [&](const auto &f) { return f.first == line.FileName; });
        if (known == files.end())
            files.append({line.FileName, line.Version});
        else if (known->second != line.Version)
            throw ESigningFailed(QStringLiteral("%1 is listed with two versions: %2 and %3")
                                         .arg(line.FileName, known->second, line.Version));
    }

    QList<std::pair<QString, QByteArray>> signatures;
    for (const auto &[name, version] : files) {
        const QByteArray signature = SignUpdateMessage(UpdateSignedMessage(name, version, hashOf(folder + QLatin1Char('/') + name)), seed);
        if (signature.isEmpty())
            throw ESigningFailed(QStringLiteral("%1 does not hold a private key (64 hex digits)").arg(keyFile));
        signatures.append({name, signature});
    }
    TSignedRelease release;
    for (const auto &[name, signature] : signatures) {
        QSaveFile out(folder + QLatin1Char('/') + name + QStringLiteral(".sig"));
        // A write under the buffer's size fails only at the flush.
        if (!out.open(QIODevice::WriteOnly) || out.write(signature) != signature.size() || !out.flush() || !out.commit())
            throw ESigningFailed(QStringLiteral("Cannot write %1.sig: %2").arg(name, out.errorString()));
        release.Names.append(name);
    }
    release.PublicKey = UpdatePublicKeyOf(seed).toHex();
    return release;
}
