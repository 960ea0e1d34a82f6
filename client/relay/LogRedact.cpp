#include "LogRedact.h"

#include <QList>
#include <QMutex>
#include <QRegularExpression>

#include <map>

namespace {

const QString Mask = QStringLiteral("****");

QMutex &secretLock()
{
    static QMutex lock;
    return lock;
}

std::multimap<const void *, QString> &secrets()
{
    static std::multimap<const void *, QString> map;
    return map;
}

} // namespace

void RegisterLogSecret(const void *owner, const QByteArray &secret)
{
    const QString text = QString::fromLatin1(secret.trimmed());
    // A very short secret would mask ordinary text; the command patterns
    // still cover the line it came in.
    if (text.size() < 3)
        return;
    QMutexLocker locker(&secretLock());
    // An AUTH exchange has a few lines; more from one owner is not login data.
    if (secrets().count(owner) >= 16)
        return;
    secrets().emplace(owner, text);
}

void ForgetLogSecrets(const void *owner)
{
    QMutexLocker locker(&secretLock());
    secrets().erase(owner);
}

QString RedactLogText(const QString &text)
{
    static const QRegularExpression pass(QStringLiteral("\\b(PASS)[ \\t]+[^\\r\\n]*"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression apop(QStringLiteral("\\b(APOP[ \\t]+\\S+)[ \\t]+[^\\r\\n]*"),
                                         QRegularExpression::CaseInsensitiveOption);
    static const QRegularExpression auth(QStringLiteral("\\b(AUTH[ \\t]+[A-Za-z0-9_-]+)[ \\t]+[^\\r\\n]*"),
                                         QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    {
        QMutexLocker locker(&secretLock());
        for (const auto &[owner, secret] : secrets())
            out.replace(secret, Mask);
    }
    out.replace(pass, QStringLiteral("\\1 ") + Mask);
    out.replace(apop, QStringLiteral("\\1 ") + Mask);
    out.replace(auth, QStringLiteral("\\1 ") + Mask);
    return out;
}
