#include "AccountFileName.h"

#include <QCryptographicHash>

namespace {

// A Linux file name holds 255 bytes: room for the extension, and for the
// prefix, hash and ending of an escaped name.
const qsizetype MaxBaseBytes = 200;
const qsizetype MaxEscapedBytes = 150;

bool isControl(QChar c)
{
    return c.category() == QChar::Other_Control;
}

// The name as the stored files have always been called.
QString strippedName(const QString &accountName)
{
    QString base;
    base.reserve(accountName.size());
    for (const QChar c : accountName)
        if (c != QLatin1Char(':') && c != QLatin1Char(' ') && c != QLatin1Char('.'))
            base += c;
    return base;
}

bool isPlainFileName(const QString &accountName, const QString &base)
{
    if (base.isEmpty() || !accountName.isValidUtf16() || base.toUtf8().size() > MaxBaseBytes)
        return false;
    for (const QChar c : accountName)
        if (c == QLatin1Char('/') || c == QLatin1Char('\\') || isControl(c))
            return false;
    return true;
}

bool keptAsIs(char c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'
        || c == '@';
}

QString escapedName(const QString &accountName)
{
    const QByteArray bytes = accountName.toUtf8();
    QByteArray escaped;
    for (const char c : bytes) {
        if (escaped.size() > MaxEscapedBytes) {
            // '~' is always escaped above, so a cut name never equals a whole one.
            escaped += '~' + QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex().left(32);
            break;
        }
        if (keptAsIs(c))
            escaped += c;
        else
            escaped += '%' + QByteArray::number(static_cast<unsigned char>(c), 16).rightJustified(2, '0').toUpper();
    }
    return QStringLiteral("Account-") + QString::fromLatin1(escaped) + QStringLiteral(".acct");
}

} // namespace

QString AccountFileName(const QString &accountName, const QString &extension)
{
    const QString base = strippedName(accountName);
    return (isPlainFileName(accountName, base) ? base : escapedName(accountName)) + extension;
}
