#pragma once
// What the mail-program adapter tests share: a Wine prefix of their own in a
// temporary home (WINEPREFIX and HOME point there, drive C: is its
// drive_c), a user.reg written in Wine's format, and a host that lists the
// accounts as Configure's window does.

#include "MailProgramFile.h"
#include "MailPrograms.h"
#include "Registry.h"
#include "TestFolder.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTest>

#include <memory>

namespace kvtest {

// The servers a table of "still uses the proxy" cases gives a program.
struct ServersCase
{
    static void columns()
    {
        QTest::addColumn<QString>("popHost");
        QTest::addColumn<int>("popPort");
        QTest::addColumn<QString>("smtpHost");
        QTest::addColumn<int>("smtpPort");
        QTest::addColumn<bool>("usesProxy");
    }
    // Whatever the ports, LOCALHOST is the proxy; a loopback address is
    // only on the proxy's ports.
    static void rows()
    {
        QTest::newRow("own servers") << "pop.a.com" << 110 << "smtp.a.com" << 25 << false;
        QTest::newRow("LOCALHOST, its port changed by hand") << "LOCALHOST" << 2999 << "smtp.a.com" << 25 << true;
        QTest::newRow("localhost in lower case") << "pop.a.com" << 110 << "localhost" << 587 << true;
        QTest::newRow("loopback on a proxy port") << "127.0.0.1" << 2501 << "smtp.a.com" << 25 << true;
        QTest::newRow("loopback elsewhere: a local server") << "127.0.0.1" << 1110 << "127.0.0.1" << 1025 << false;
    }
    // The current row.
    static ServersCase fetch()
    {
        QFETCH(QString, popHost);
        QFETCH(int, popPort);
        QFETCH(QString, smtpHost);
        QFETCH(int, smtpPort);
        QFETCH(bool, usesProxy);
        return {popHost, popPort, smtpHost, smtpPort, usesProxy};
    }
    // The settings text: %1 and %2 the POP3 host and port, %3 and %4 the
    // SMTP ones.
    QByteArray fill(const QString &pattern, int portWidth = 0, int portBase = 10) const
    {
        return pattern.arg(popHost)
            .arg(popPort, portWidth, portBase, QLatin1Char('0'))
            .arg(smtpHost)
            .arg(smtpPort, portWidth, portBase, QLatin1Char('0'))
            .toLatin1();
    }

    QString popHost;
    int popPort = 0;
    QString smtpHost;
    int smtpPort = 0;
    bool usesProxy = false;
};

class AdapterWorld : public TAdapterHost
{
public:
    AdapterWorld()
    {
        QDir(prefixPath()).mkpath(QStringLiteral("drive_c"));
        QDir(prefixPath()).mkpath(QStringLiteral("dosdevices"));
        QFile::link(QStringLiteral("../drive_c"), prefixPath() + QStringLiteral("/dosdevices/c:"));
        table = MailProgramTable();
        BindRegistryAdapters(table, *this);
        BindEudoraPegasusAdapters(table, *this);
        BindNetscapeAdapters(table, *this);
    }

    QString home() const { return m_folder.userHome(); }
    QString prefixPath() const { return m_folder.winePrefix(); }
    QString driveC() const { return prefixPath() + QStringLiteral("/drive_c"); }
    QString userReg() const { return prefixPath() + QStringLiteral("/user.reg"); }
    // A folder outside the user's home and the prefix.
    QString outside() const { return m_folder.path(); }

    // The keys, each "[path] stamp" with its value lines, in Wine's format.
    void writeRegistry(const QByteArray &keys)
    {
        writeFile(userReg(), "WINE REGISTRY Version 2\n;; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n\n"
                             "#arch=win32\n\n"
                                 + keys);
        m_reg.reset();
    }
    static bool writeFile(const QString &path, const QByteArray &data)
    {
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
    }
    static QByteArray readFile(const QString &path)
    {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }

    // TAdapterHost
    kv::Registry &Reg() override
    {
        if (!m_reg)
            m_reg = std::make_unique<kv::Registry>(kv::WinePrefix(prefixPath()));
        return *m_reg;
    }
    void AddAccountItem(const QString &Text, int RowIndex, bool Checked) override
    {
        const QString safe = SafeSectionName(Text);
        QString candidate = safe;
        for (int n = 1; items.contains(candidate, Qt::CaseInsensitive); ++n)
            candidate = safe + QLatin1Char('(') + QString::number(n) + QLatin1Char(')');
        items.append(candidate);
        rows.append(RowIndex);
        Q_UNUSED(Checked);
    }
    void ReportError(const QString &Text) override { reports.append(Text); }

    // Lists the row's accounts as the scan does.
    QStringList find(int row)
    {
        items.clear();
        rows.clear();
        Reg().setRootKey(kv::RegRoot::CurrentUser);
        if (table[row].OnFindAccounts)
            table[row].OnFindAccounts(row);
        return items;
    }
    // A record as the apply hands it to an install.
    static rAccountVars fresh(const QString &name, int smtpPort = 2500)
    {
        rAccountVars a;
        a.AccountName = name;
        a.LocalSMTPPort = smtpPort;
        a.LocalPOPPort = smtpPort + 1;
        // What an earlier record may have left: the install must set them.
        a.OldSMTPPort = 1;
        a.OldPOPPort = 1;
        a.OldPOPHost = QStringLiteral("stale");
        a.Serial = 1;
        return a;
    }
    // Runs a handler as the apply does, and writes the registry's changes.
    bool run(int row, int mode, rAccountVars &account)
    {
        const TInstallers &r = table[row];
        const TAccountHandler &handler = mode == amInstall     ? r.OnInstall
                                         : mode == amUninstall ? r.OnUninstall
                                         : mode == amUsesProxy ? r.OnUsesProxy
                                                               : r.OnVerify;
        Reg().setRootKey(kv::RegRoot::CurrentUser);
        const bool ok = handler(account);
        if (!Reg().flush())
            return false;
        Reg().dropBackups();
        return ok;
    }

    // Runs a handler that must be refused with a message holding the text.
    void expectRefused(int row, int mode, rAccountVars account, const QString &message)
    {
        try {
            run(row, mode, account);
            QFAIL("not refused");
        } catch (const EMailProgramRefused &error) {
            QVERIFY2(error.message().contains(message), qPrintable(error.message()));
        }
    }

    TInstallersTable table;
    QStringList items;
    QList<int> rows;
    // What the handlers reported for the user.
    QStringList reports;

private:
    kvtest::TestFolder m_folder;
    std::unique_ptr<kv::Registry> m_reg;
};

} // namespace kvtest
