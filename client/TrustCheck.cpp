#include "TrustCheck.h"

#include "FileNames.h"
#include "ProgramFolder.h"
#include "ServerRequests.h"

#include <QScopeGuard>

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
    : ListFile(kv::programFile(QString(kv::files::TrustList))), CentralHost(centralHost), QuerySocket(0, remotePort)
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

bool TTrustCheck::IsTrusted(const QByteArray &host)
{
    if (!IsHostNameSyntax(host))
        return false;
    if (contains(host))
        return true;
    if (!AskServer(host))
        return false;
    add(host);
    return true;
}

bool TTrustCheck::AskServer(const QByteArray &host)
{
    auto close = qScopeGuard([this] { QuerySocket.Close(); });
    try {
        QuerySocket.SetRemote(CentralHost, QuerySocket.remotePort());
        QuerySocket.Open();
        return QuerySocket.Query(host, RequestTimings().ReplyTimeoutMs) == "OK";
    } catch (const std::exception &) {
        return false;
    }
}
