// The port test against the central server's stand-in: which replies count,
// the fallback port, and what is written to KestrelvaneClient.Ini.
#include "ServerComTest.h"

#include "CentralServerDouble.h"
#include "Dialogs.h"
#include "IniFile.h"
#include "RunTask.h"
#include "TestFolder.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QPushButton>
#include <QStatusBar>
#include <QTimer>
#include <QSignalSpy>
#include <QTest>

using kvtest::Answer;
using kvtest::CentralServerDouble;
using kvtest::Origin;
using Kind = CentralServerDouble::Kind;

// Registers Answer with QVariant so QTest can carry it as a data column in repliesThatCount_data.
Q_DECLARE_METATYPE(kvtest::Answer)

namespace {

// Each test starts from this file, and the tests compare it byte for byte, so the CRLF endings and
// the key spellings, including the spaces in "Verify Port" and "Trust Port", must stay as they
// are.
const QByteArray Before = "[SERVER]\r\nHost=127.0.0.1\r\nAuthPort=2600\r\nForewardPort=2601\r\nVerify Port=2602\r\n"
                          "Trust Port=2603\r\n[PTEST]\r\nFlag=1\r\n[LOCAL]\r\nHoldtime=5\r\n";

} // namespace

class TestServerComTest : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void repliesThatCount_data();
    void repliesThatCount();
    void everyPortSilent();
    void abandonLeavesTheFileAlone();
    void abandonDuringTheTest();

private:
    TServerComTest *makeDialog();

    std::unique_ptr<kvtest::TestFolder> m_folder;
    std::unique_ptr<CentralServerDouble> m_server;
    std::unique_ptr<CentralServerDouble> m_fallback; // its Auth port stands for port 80
    // Not owned: init hands the object to kv::setDialogs and keeps this pointer only to read
    // shownTexts afterwards.
    kv::ScriptedDialogs *m_dialogs = nullptr;
};

// Runs before each test function, so every test gets new doubles, a new folder holding Before, and
// a new scripted dialog record.
void TestServerComTest::init()
{
    m_folder = std::make_unique<kvtest::TestFolder>();
    m_server = std::make_unique<CentralServerDouble>();
    m_fallback = std::make_unique<CentralServerDouble>();
    // Both doubles must have bound their sockets, or the try counts checked later would mean
    // nothing.
    QVERIFY(m_server->isListening() && m_fallback->isListening());
    QVERIFY(m_folder->write(QStringLiteral("KestrelvaneClient.Ini"), Before));
    auto dialogs = std::make_unique<kv::ScriptedDialogs>();
    // The raw pointer is taken before the move, because after std::move the unique_ptr is empty.
    m_dialogs = dialogs.get();
    kv::setDialogs(std::move(dialogs));
}

void TestServerComTest::cleanup()
{
    m_server.reset();
    m_fallback.reset();
    m_folder.reset();
}

TServerComTest *TestServerComTest::makeDialog()
{
    auto *dialog = new TServerComTest(m_folder->path());
    // The dialog frees itself when it closes, so tests that wait for finished never delete it;
    // abandonDuringTheTest watches this with a QPointer.
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    // The order is Auth, Foreward, Verify, Trust, and the failure rows rely on it: ports after the
    // failing one must get no try.
    dialog->Ports.Normal = {m_server->port(Kind::Auth), m_server->port(Kind::Foreward), m_server->port(Kind::Verify),
                            m_server->port(Kind::Trust)};
    // The second double's Auth port stands in for port 80, yet the success message still reads
    // "port 80".
    dialog->Ports.Fallback = m_fallback->port(Kind::Auth);
    // Long enough for the double's thread to answer on a loaded machine:
    // a try that should be answered must never run out of time.
    dialog->TryTimeoutMs = 1000;
    return dialog;
}

void TestServerComTest::repliesThatCount_data()
{
    // With -1 no reply is scripted, the answer column goes unused, and the doubles answer every
    // port by their default.
    QTest::addColumn<int>("kind"); // the port whose reply is scripted; -1: none
    QTest::addColumn<Answer>("answer");
    QTest::addColumn<bool>("normalPorts"); // else the fallback
    QTest::newRow("every port answers") << -1 << Answer("OK") << true;
    // Each of these rows makes one port fail on every try, so the dialog must drop the normal
    // ports and use the fallback.
    QTest::newRow("one port silent") << int(Kind::Verify) << Answer::silence() << false;
    QTest::newRow("wrong sequence") << int(Kind::Auth) << Answer::reply("OK").withSequence(1) << false;
    QTest::newRow("lower case") << int(Kind::Foreward) << Answer("ok") << false;
    QTest::newRow("trailing blank") << int(Kind::Trust) << Answer("OK ") << false;
    QTest::newRow("from another port") << int(Kind::Verify) << Answer::reply("OK").from(Origin::OtherPort) << false;
    QTest::newRow("from another address") << int(Kind::Verify) << Answer::reply("OK").from(Origin::OtherAddress) << false;
    // A late reply to an earlier try does not spoil the next one.
    QTest::newRow("silent once") << int(Kind::Auth) << Answer::silence() << true;
}

void TestServerComTest::repliesThatCount()
{
    QFETCH(int, kind);
    QFETCH(Answer, answer);
    QFETCH(bool, normalPorts);
    if (kind >= 0) {
        // Only "silent once" uses script, which hands out the answer a single time: the first try
        // stays silent and the later tries get the default reply, so the normal ports are still
        // used.
        if (QByteArray(QTest::currentDataTag()) == "silent once")
            m_server->script(Kind(kind), "PORTTEST", {answer});
        else
            m_server->always(Kind(kind), "PORTTEST", answer);
    }
    TServerComTest *dialog = makeDialog();
    QSignalSpy finished(dialog, &QDialog::finished);
    dialog->show();
    dialog->bTestPorts->click();
    // QTRY_COMPARE turns the event loop for up to 5 s; a failing port costs 3 tries of 1000 ms, or
    // about 3 s, before the fallback try.
    QTRY_COMPARE(finished.count(), 1);
    // mrOk is expected in both cases, because either the normal ports or the fallback answered.
    QCOMPARE(finished.first().first().toInt(), int(TServerComTest::mrOk));

    // In the "wrong sequence" row, for example, Auth fails, so the fallback port is written to
    // AuthPort, ForewardPort and Trust Port alike.
    const int used = normalPorts ? m_server->port(Kind::Auth) : m_fallback->port(Kind::Auth);
    const QString usedText = QString::number(used);
    kv::IniFile ini(m_folder->file(QStringLiteral("KestrelvaneClient.Ini")));
    QCOMPARE(ini.readString(QStringLiteral("PTEST"), QStringLiteral("Flag")), QStringLiteral("1"));
    QCOMPARE(ini.readString(QStringLiteral("SERVER"), QStringLiteral("AuthPort")), usedText);
    QCOMPARE(ini.readString(QStringLiteral("SERVER"), QStringLiteral("ForewardPort")),
             normalPorts ? QString::number(m_server->port(Kind::Foreward)) : usedText);
    QCOMPARE(ini.readString(QStringLiteral("SERVER"), QStringLiteral("Trust Port")),
             normalPorts ? QString::number(m_server->port(Kind::Trust)) : usedText);
    QCOMPARE(ini.readString(QStringLiteral("LOCAL"), QStringLiteral("Holdtime")), QStringLiteral("5"));
    QCOMPARE(m_dialogs->shownTexts(),
             QStringList{normalPorts ? QStringLiteral("Communication OK, Using normal UDP ports 2600-2603")
                                     : QStringLiteral("Communication OK, Using UDP port 80")});
    if (!normalPorts) {
        // Three tries on the failing port, none on the ports after it.
        QCOMPARE(m_server->count(Kind(kind)), 3);
        // This assumes the Kind values rise in the order the ports are tried.
        for (int later = kind + 1; later <= int(Kind::Trust); ++later)
            QCOMPARE(m_server->count(Kind(later)), 0);
        // Exactly one PORTTEST reaches the fallback, since its first try is answered.
        QCOMPARE(m_fallback->texts(Kind::Auth), QByteArrayList{"PORTTEST"});
    } else {
        QCOMPARE(m_fallback->count(Kind::Auth), 0);
    }
    // The double records malformed datagrams; no row may produce any.
    QVERIFY(m_server->framingErrors().isEmpty());
}

void TestServerComTest::everyPortSilent()
{
    m_server->always(Kind::Auth, "PORTTEST", Answer::silence());
    // "NO" is not "OK", so the fallback fails too, and both ports use up their three tries.
    m_fallback->always(Kind::Auth, "PORTTEST", "NO");
    TServerComTest *dialog = makeDialog();
    QSignalSpy finished(dialog, &QDialog::finished);
    dialog->show();
    dialog->bTestPorts->click();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toInt(), int(TServerComTest::mrCancel));
    QCOMPARE(m_dialogs->shownTexts().size(), 1);
    // Only the opening of the message is checked, up to "3. ".
    QVERIFY(m_dialogs->shownTexts().first().startsWith(
        QStringLiteral("Communication test failed. Kestrelvane cannot reach its server: until the problem is resolved, "
                       "mail whose stamp cannot be checked stays on your mail server, and outgoing mail waits in your "
                       "mail program.\r\n1. Make "
                       "sure your internet connection is working properly.\r\n2. Consult your firewall or router "
                       "manual for information on enabling ports.\r\n3. ")));
    // The flag is cleared and the ports are written back as they were.
    QByteArray expected = Before;
    // Clearing the flag must be the only change; every other byte stays as it was in Before.
    expected.replace("Flag=1", "Flag=0");
    QCOMPARE(m_folder->read(QStringLiteral("KestrelvaneClient.Ini")), expected);
    QCOMPARE(m_server->count(Kind::Auth), 3);
    QCOMPARE(m_fallback->count(Kind::Auth), 3);
}

void TestServerComTest::abandonLeavesTheFileAlone()
{
    TServerComTest *dialog = makeDialog();
    QSignalSpy finished(dialog, &QDialog::finished);
    dialog->show();
    dialog->bAbandon->click();
    QTRY_COMPARE(finished.count(), 1);
    // Abandoning before any test ends with mrIgnore, makes no tries and leaves the file untouched.
    QCOMPARE(finished.first().first().toInt(), int(TServerComTest::mrIgnore));
    QCOMPARE(m_folder->read(QStringLiteral("KestrelvaneClient.Ini")), Before);
    QCOMPARE(m_server->count(Kind::Auth), 0);

    // The status bar names the host, the port and the try.
    m_server->always(Kind::Auth, "PORTTEST", Answer::silence());
    TServerComTest *second = makeDialog();
    // runTask drives RunPortTest to completion without showing the dialog; the silent Auth port
    // yields three status entries, one for each 1000 ms try.
    kvtest::runTask(second->RunPortTest());
    const QString port = QString::number(m_server->port(Kind::Auth));
    QCOMPARE(second->StatusHistory.mid(0, 3),
             (QStringList{QStringLiteral("127.0.0.1 ") + port + QStringLiteral(" Try 1"),
                          QStringLiteral("127.0.0.1 ") + port + QStringLiteral(" Try 2"),
                          QStringLiteral("127.0.0.1 ") + port + QStringLiteral(" Try 3")}));
    // This dialog was never shown or closed, so WA_DeleteOnClose never fires and it is deleted
    // here.
    delete second;
}

// The window keeps painting while a port does not answer, and ABANDON TESTS
// ends the test under way: no further try, nothing written.
void TestServerComTest::abandonDuringTheTest()
{
    m_server->always(Kind::Auth, "PORTTEST", Answer::silence());
    TServerComTest *dialog = makeDialog();
    // 15 s keeps the first try waiting until the abandon click; with 1000 ms the test could move
    // on to the fallback first.
    dialog->TryTimeoutMs = 15000;
    QPointer<TServerComTest> guard(dialog);
    QSignalSpy finished(dialog, &QDialog::finished);
    dialog->show();
    QVERIFY(QTest::qWaitForWindowExposed(dialog));
    bool painted = false;
    // A zero-delay timer fires only when the event loop turns, so painted becoming true shows that
    // the click did not block.
    QTimer::singleShot(0, dialog, [&] {
        painted = true;
    });
    dialog->bTestPorts->click();
    // The click returned with the test under way; the event loop turns.
    QCOMPARE(finished.count(), 0);
    QTRY_VERIFY(painted);
    // Waits until the double has received the first try before the button states are checked.
    QTRY_COMPARE(m_server->count(Kind::Auth), 1);
    QVERIFY(!dialog->bTestPorts->isEnabled());
    QVERIFY(dialog->bAbandon->isEnabled());
    QVERIFY(dialog->StatusBar1->currentMessage().endsWith(QStringLiteral(" Try 1")));

    const QString folder = qEnvironmentVariable("KV_SCREENSHOT_DIR");
    // The screenshot is optional: it is taken only on X11 with the variable set, after 700 ms so
    // the window has painted.
    if (!folder.isEmpty() && QGuiApplication::platformName() == QLatin1String("xcb")) {
        QTest::qWait(700);
        dialog->screen()->grabWindow(0).save(folder + QStringLiteral("/porttest-running.png"));
    }

    QTest::mouseClick(dialog->bAbandon, Qt::LeftButton);
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(finished.first().first().toInt(), int(TServerComTest::mrIgnore));
    // The dialog frees itself as it closes; its test ended with the abandon.
    QTRY_VERIFY(!guard);
    QCOMPARE(m_folder->read(QStringLiteral("KestrelvaneClient.Ini")), Before);
    // The count stays at 1: the abandon stopped any further try.
    QCOMPARE(m_server->count(Kind::Auth), 1);
    QCOMPARE(m_fallback->count(Kind::Auth), 0);
    // Abandoning shows no message.
    QVERIFY(m_dialogs->shownTexts().isEmpty());
}

// QTEST_MAIN supplies main and the application object; the moc include below is needed because the
// Q_OBJECT class is declared in this .cpp file.
QTEST_MAIN(TestServerComTest)
#include "tst_servercomtest.moc"
