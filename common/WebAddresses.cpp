#include "WebAddresses.h"

#include "BuildConfig.h"

namespace WebAddresses {

namespace {
QString encoded(const QString &value)
{
    // '@' stays readable; '&', '=', '#', blanks and the rest are escaped so
    // that an address can never add or change a field of the query.
    return QString::fromLatin1(QUrl::toPercentEncoding(value, "@"));
}
} // namespace

QString siteRoot()
{
    QString host = QString::fromLatin1(kv::build::WebHost);
#ifdef KV_TEST_HOOKS
    // Tests serve the web host from a port of the system's choosing.
    const QString port = qEnvironmentVariable("KESTRELVANE_TEST_WEB_PORT");
    if (!port.isEmpty() && !host.contains(QLatin1Char(':')))
        host += QLatin1Char(':') + port;
#endif
    return QStringLiteral("http://") + host;
}

QUrl informationFile()
{
    return QUrl(siteRoot() + QStringLiteral("/Information.rtf"));
}

QUrl programFile(const QString &fileName)
{
    return QUrl(siteRoot() + QLatin1Char('/') + QString::fromLatin1(QUrl::toPercentEncoding(fileName)));
}

QUrl tutorialPage()
{
    return QUrl(siteRoot() + QStringLiteral("/Kestrelvane/Tutorial-1_The_Icon.html"));
}

QString challengeLink(const QString &recipient, const QString &sender)
{
    return siteRoot() + QStringLiteral("/Executables/ChalResp.dll/Go?&recipient=") + encoded(recipient)
        + QStringLiteral("&sender=") + encoded(sender);
}

QUrl questionnaire(const QList<QPair<QString, QString>> &answers)
{
    QString query;
    for (const auto &[key, value] : answers) {
        if (!query.isEmpty())
            query += QLatin1Char('&');
        query += encoded(key) + QLatin1Char('=') + encoded(value);
    }
    QString address = siteRoot() + QStringLiteral("/executables/answers.exe/exit");
    if (!query.isEmpty())
        address += QLatin1Char('?') + query;
    return QUrl(address, QUrl::StrictMode);
}

} // namespace WebAddresses
