#pragma once
// The client's main form in the test's own process: WFAccounts.ini written
// for the given accounts, the start-up run (Configure is not beside the
// tests, so it does not wait for it), and the application's exception
// handler pointed at the form.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

class TClient;

namespace kvtest {

struct TestAccount
{
    QString name;
    quint16 popPort;
    quint16 smtpPort;
    QString popHost;
    quint16 popServer;
    QString smtpHost;
    quint16 smtpServer;
    // "POP Security" and "SMTP Security"; not written when empty.
    QString popSecurity = {};
    QString smtpSecurity = {};
};

// One installed section per account (serials 1, 2, ...), and one section
// that is not installed.
QByteArray accountsIni(const QList<TestAccount> &accounts);

// Nothing when the start-up does not finish within 10 seconds. With no
// accounts, WFAccounts.ini is left as it is.
std::unique_ptr<TClient> startTestClient(const QList<TestAccount> &accounts,
                                         const QStringList &args = {QStringLiteral("SHOW")});

} // namespace kvtest
