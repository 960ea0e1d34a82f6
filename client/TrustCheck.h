#pragma once
// The trust list: the validating hosts that the central server has confirmed.
// A stamp in incoming mail is validated only with a host on this list; a new
// host is asked about once and kept when confirmed, one that is refused is
// asked about again at its next stamp.
//
// Trust.WF holds the list in the program folder: one host per line, CR LF
// after each, in the order they were confirmed. It is read when the list is
// created and written whole, atomically, when the list is destroyed. Hosts
// compare without regard to case.

#include "StringListFix.h"
#include "UDPSocket.h"

// Whether the text can name a host: letters, digits, '-' and '.', labels of
// 1 to 63 characters, at most 253 in all (a dotted IPv4 address fits this
// too). Mail can put anything into a stamp; nothing else is ever sent on.
bool IsHostNameSyntax(const QByteArray &host);

class TTrustCheck : public TSaveStringList
{
public:
    // The trust query goes to the central host on the remote port.
    TTrustCheck(const QString &centralHost, int remotePort);
    // Saves the list; a failure is dropped here (Save reports it).
    ~TTrustCheck() override;
    TTrustCheck(const TTrustCheck &) = delete;
    TTrustCheck &operator=(const TTrustCheck &) = delete;

    // True when the host is listed; otherwise asks the central server, and
    // lists the host when it confirms. A host that fails IsHostNameSyntax is
    // never trusted and never asked about.
    bool IsTrusted(const QByteArray &host);
    // The trust query: the bare host as the request, true only for the reply
    // "OK". Never raises: a failure is a host not trusted.
    bool AskServer(const QByteArray &host);
    // Raises kv::Exception "file write error on: <file>". Does nothing when
    // the file could not be read at creation, so it is never replaced by a
    // list that lacks its hosts.
    void Save() const;
    // Why Trust.WF could not be read at creation; empty when it could.
    QString LoadError() const { return m_loadError; }

    QString ListFile;
    QString CentralHost;
    TPlainUDPSocket QuerySocket;

private:
    QString m_loadError;
};
