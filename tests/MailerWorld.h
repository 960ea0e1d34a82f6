#pragma once
// The mailer's test world: a batch's helpers, the setup the client gives the
// mailer, and Recruit.Ini written as the editor saves it.

#include "Dialogs.h"
#include "FileNames.h"
#include "MailServers.h"
#include "Mailer.h"
#include "SmtpTransport.h"
#include "TestFolder.h"

#include <QTest>

#include <algorithm>
#include <memory>
#include <optional>

namespace mailertest {

using namespace kvtest;

inline const QByteArray Own = "me@home.example";
inline const QByteArray RecruitText = "Try Kestrelvane: no more spam.\r\nSee you.\r\n";

template <typename T>
std::optional<T> finish(QCoro::Task<T> task, int timeoutMs = 30000)
{
    std::optional<T> result;
    bool done = false;
    auto run = [](QCoro::Task<T> t, std::optional<T> *out, bool *flag) -> QCoro::Task<> {
        *out = co_await std::move(t);
        *flag = true;
    };
    auto wrapper = run(std::move(task), &result, &done);
    if (!QTest::qWaitFor([&] { return done; }, timeoutMs))
        qWarning("task did not finish");
    return result;
}

inline void finishVoid(QCoro::Task<> task, int timeoutMs = 30000)
{
    bool done = false;
    auto run = [](QCoro::Task<> t, bool *flag) -> QCoro::Task<> {
        co_await std::move(t);
        *flag = true;
    };
    auto wrapper = run(std::move(task), &done);
    QVERIFY(QTest::qWaitFor([&] { return done; }, timeoutMs));
}

inline QByteArrayList entries(int count, const char *domain = "there.example")
{
    QByteArrayList list;
    for (int i = 0; i < count; ++i)
        list.append("<sender" + QByteArray::number(i) + '@' + domain + ">Subject " + QByteArray::number(i));
    return list;
}

// Addresses of the ledger's lines (serial 0: keys are plain addresses).
inline QByteArrayList ledgerAddresses(const TestFolder &folder)
{
    QByteArrayList result;
    for (const QByteArray &line : folder.read(QString(kv::files::Invitations)).split('\n'))
        if (!line.trimmed().isEmpty())
            result.append(line.left(line.indexOf('=', line.indexOf('@'))));
    return result;
}

inline QByteArrayList recipients(const SmtpSink &sink)
{
    QByteArrayList result;
    for (const QByteArray &envelope : sink.envelopes())
        result.append(envelope.split('\n').value(1));
    std::sort(result.begin(), result.end());
    return result;
}

// What the client gives the mailer for the test account's server.
inline rRecruiterSetup mailerSetup(const TestFolder &folder, quint16 port)
{
    rRecruiterSetup s;
    s.AppDir = folder.path();
    s.SmtpHost = QStringLiteral("127.0.0.1");
    s.Port = port;
    s.MessageFile = QStringLiteral("recruit-1.txt");
    s.Format = 0;
    s.HoldDays = 4;
    return s;
}

// The mailer as the client makes it for a batch, with no window.
struct Mailer : TMailer
{
    explicit Mailer(rRecruiterSetup setup) : TMailer(std::move(setup)) { Create(); }
};

// Recruit.Ini with the outgoing server's choice, as the editor saves it.
inline void writeRecruitIni(const TestFolder &folder, int authenticate, const QString &name = {},
                            const QString &user = {}, const QString &password = {})
{
    Mailer mailer(mailerSetup(folder, 25));
    mailer.Settings.Authenticate = authenticate;
    mailer.Settings.ServerName = name;
    mailer.Settings.UserName = user;
    mailer.Settings.Password = password;
    mailer.SaveRecruitSettings();
}

// Each test's world: its own folder with the recruitment message, answers
// from a script, short SMTP waits, and Recruit.Ini without authentication.
class Fixture
{
protected:
    void startWorld()
    {
        m_folder = std::make_unique<TestFolder>();
        QVERIFY(m_folder->write(QStringLiteral("recruit-1.txt"), RecruitText));
        auto dialogs = std::make_unique<kv::ScriptedDialogs>();
        m_dialogs = dialogs.get();
        kv::setDialogs(std::move(dialogs));
        rSmtpTimes times;
        times.ReplySeconds = 3;
        times.TransferSeconds = 20;
        SetSmtpTimesForTests(times);
        writeRecruitIni(0);
    }
    void endWorld()
    {
        kv::setDialogs(nullptr);
        m_folder.reset();
    }
    rRecruiterSetup setup(quint16 port) const { return mailerSetup(*m_folder, port); }
    void writeRecruitIni(int authenticate, const QString &name = {}, const QString &user = {},
                         const QString &password = {})
    {
        mailertest::writeRecruitIni(*m_folder, authenticate, name, user, password);
    }

    std::unique_ptr<TestFolder> m_folder;
    kv::ScriptedDialogs *m_dialogs = nullptr;
};

} // namespace mailertest
