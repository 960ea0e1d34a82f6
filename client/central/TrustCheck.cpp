#include "TrustCheck.h"

#include "FileNames.h"
#include "ProgramFolder.h"
#include "RequestTimings.h"


bool IsHostNameSyntax(const QByteArray &host)
{
    if (host.isEmpty() || host.size() > 253)
        return false;
    int label = 0;
    for (const char c : host) {
        if (c == '.') {
            if (label == 0)
                return false;
            label = 0;
            continue;
        }
        const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
        if (!allowed || ++label > 63)
            return false;
    }
    return label > 0;
}

TTrustCheck::TTrustCheck(const QString &centralHost, int remotePort)
    : ListFile(kv::programFile(QString(kv::files::TrustList))), CentralHost(centralHost), TrustPort(remotePort)
{
    if (loadFromFile(ListFile, &m_loadError) != kv::ReadStatus::Failed) {
        m_loadError.clear();
        // Blank lines and stray blanks of a hand-edited file are not hosts.
        for (qsizetype i = count() - 1; i >= 0; --i) {
            const QByteArray host = at(i).trimmed();
            if (host.isEmpty())
                removeAt(i);
            else
                replace(i, host);
        }
    } else if (m_loadError.isEmpty()) {
        m_loadError = QStringLiteral("cannot read ") + ListFile;
    }
}

TTrustCheck::~TTrustCheck()
{
    try {
        Save();
    } catch (const kv::Exception &) {
        // Only the confirmations of this run are lost: they are asked again.
    }
}

void TTrustCheck::Save() const
{
    if (m_loadError.isEmpty())
        saveToFile(ListFile);
}

bool TTrustCheck::IsListed(const QByteArray &host) const
{
    return IsHostNameSyntax(host) && contains(host);
}

void TTrustCheck::Confirm(const QByteArray &host)
{
    if (IsHostNameSyntax(host) && !contains(host))
        add(host);
}

QCoro::Task<TTrustAnswer> AskTrustServer(QString centralHost, int port, QByteArray host)
{
    TPlainUDPSocket socket(0, port);
    try {
        socket.SetRemote(centralHost, port);
        socket.Open();
        const QByteArray reply = co_await socket.QueryAsync(host, RequestTimings().ReplyTimeoutMs);
        co_return reply == "OK" ? TTrustAnswer::Trusted : TTrustAnswer::NotTrusted;
    } catch (const ERequestTooLong &) {
        // Such a host can never be asked about.
        co_return TTrustAnswer::NotTrusted;
    } catch (const kv::Exception &) {
        co_return TTrustAnswer::NoAnswer;
    }
}
