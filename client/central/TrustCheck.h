#pragma once
// The trust list: the validating hosts that the central server has confirmed.
// A stamp in incoming mail is validated only with a host on this list; a new
// host is asked about once and kept when confirmed, one that is refused is
// asked about again at its next stamp. A query that got no answer is no
// refusal: nothing of it is kept, and the stamp stays unchecked.
//
// Trust.WF holds the list in the program folder: one host per line, CR LF
// after each, in the order they were confirmed. It is read when the list is
// created and written whole, atomically, when the list is destroyed. Hosts
// compare without regard to case.

#include "StringListFix.h"
#include "UDPSocket.h"

#include <qcoro/qcorotask.h>

// Whether the text can name a host: letters, digits, '-' and '.', labels of
// 1 to 63 characters, at most 253 in all (a dotted IPv4 address fits this
// too). Mail can put anything into a stamp; nothing else is ever sent on.
bool IsHostNameSyntax(const QByteArray &host);

// What the central server said of a validating host.
enum class TTrustAnswer { Trusted, NotTrusted, NoAnswer };

// The trust query: the bare host as the request, to the central host and
// port; Trusted only for the reply "OK", NoAnswer when none came (or the
// server could not be reached). Awaited on the event loop with a socket of
// its own, so queries of several sessions never share one.
QCoro::Task<TTrustAnswer> AskTrustServer(QString centralHost, int port, QByteArray host);

class TTrustCheck : public TSaveStringList
{
public:
    // The trust query goes to the central host on the remote port.
    TTrustCheck(const QString &centralHost, int remotePort);
    // Saves the list; a failure is dropped here (Save reports it).
    ~TTrustCheck() override;
    TTrustCheck(const TTrustCheck &) = delete;
    TTrustCheck &operator=(const TTrustCheck &) = delete;

    // True when the host is listed. A host that fails IsHostNameSyntax is
    // never trusted and never asked about.
    bool IsListed(const QByteArray &host) const;
    // The central server confirmed the host.
    void Confirm(const QByteArray &host);
    // Raises kv::Exception "file write error on: <file>". Does nothing when
    // the file could not be read at creation, so it is never replaced by a
    // list that lacks its hosts.
    void Save() const;
    // Why Trust.WF could not be read at creation; empty when it could.
    QString LoadError() const { return m_loadError; }

    QString ListFile;
    QString CentralHost;
    int TrustPort = 0;

private:
    QString m_loadError;
};
