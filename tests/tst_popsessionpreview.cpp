// The POP session's preview window in the client's own process: the window
// that the session opens at the mail program's QUIT, over the main form.
// The session's other tests run without a window (tst_popsession).
#include "ClientApp.h"
#include "ClientForm.h"
#include "ClientHarness.h"
#include "Controls.h"
#include "PopSessionWorld.h"
#include "PreviewAction.h"
#include "SavedClassification.h"

#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QTreeWidget>

namespace {

using WindowWorld = BasicWorld<TClient>;

Lines scanLines()
{
    return scanLinesFor(Client ? Client->ResponseMsgsItem() : rmNone);
}

} // namespace

class TestPopSessionPreview : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase() { SetSessionTimesForTests(testTimes()); }
    void previewKeepsTheViewAndAnswersQuit();
    void previewWindowEndsOnlyItsSession();
};

void TestPopSessionPreview::previewKeepsTheViewAndAnswersQuit()
{
    WindowWorld w(loginScript() + scanScript() + reply("+OK 2 320\r\n") + reply(ListAnswer) + reply("+OK bye\r\n")
                          + Script{ScriptedServer::close()});
    QVERIFY(w.ok());
    QVERIFY(w.client->PreviewAvailable());
    whitelistSenders(*w.client, {"ann@example.org"});
    w.client->TrayIcon->ShowPreviewReady();

    MailProgram mail(w.popPort);
    QVERIFY(login(mail));
    // While the preview is pending the mail program keeps its view: what it
    // was shown before never vanishes from its listing.
    QCOMPARE(mail.ask("STAT\r\n"), QByteArray("+OK 1 120\r\n"));
    QCOMPARE(w.account->PreviewPhase(), 1);
    QCOMPARE(mail.ask("LIST\r\n", "\r\n.\r\n"), QByteArray("+OK 1 messages\r\n1 120\r\n.\r\n"));
    QVERIFY(!TPreviewAction::Current());
    // The client answers QUIT itself; the QUIT still reaches the server,
    // whose own answer is not passed on. The window counts the held mail.
    QCOMPARE(mail.ask("QUIT\r\n"), QByteArray("+OK \r\n"));
    QVERIFY(TPreviewAction::Current());
    QCOMPARE(TPreviewAction::Current()->Model().Count(), 2);
    QCOMPARE(TPreviewAction::Current()->Label1->text(), QStringLiteral("1 Messages Held on Server"));
    QCOMPARE(w.account->PreviewPhase(), 0);
    QVERIFY(mail.waitClosed());
    QCOMPARE(mail.received,
             Greeting + "+OK\r\n+OK logged in\r\n+OK 1 120\r\n+OK 1 messages\r\n1 120\r\n.\r\n+OK \r\n");
    const Lines toServer = LoginLines + scanLines() + Lines{"STAT\r\n", "LIST\r\n", "QUIT\r\n"};
    QCOMPARE(w.server.receivedLines(), toServer);
}

// The window belongs to the session that opened it: OK ends that session
// only, not a later download of the account, and saves the decisions.
void TestPopSessionPreview::previewWindowEndsOnlyItsSession()
{
    WindowWorld w(loginScript() + scanScript() + reply("+OK 2 320\r\n") + Script{ScriptedServer::stall()});
    QVERIFY(w.ok());
    w.client->TrayIcon->ShowPreviewReady();
    MailProgram previewing(w.popPort);
    QVERIFY(login(previewing));
    QCOMPARE(previewing.ask("STAT\r\n"), QByteArray("+OK 0 0\r\n"));
    QCOMPARE(previewing.ask("QUIT\r\n"), QByteArray("+OK \r\n"));
    TPreviewAction *window = TPreviewAction::Current();
    QVERIFY(window);
    QCOMPARE(window->windowTitle(), QStringLiteral("Preview Action: Work"));
    QPointer<TPopData> first = w.account->PopSession;
    QVERIFY(first);

    // A later session of the account, served as usual (both messages are
    // bad mail: held).
    w.client->TrayIcon->ShowNormal();
    w.account->HeldMessages.clear();
    QFile::remove(w.folder.file(QStringLiteral("Work.pvw")));
    MailProgram later(w.popPort);
    QVERIFY(login(later));
    QCOMPARE(later.ask("STAT\r\n"), QByteArray("+OK 0 0\r\n"));
    QCOMPARE(w.account->PreviewPhase(), 0);
    QPointer<TPopData> second = w.account->PopSession;
    QVERIFY(second);

    window->lvMessageList->setCurrentItem(window->lvMessageList->topLevelItem(1));
    window->rgForceDownload->Button(0)->click();
    window->Button1->click();
    QVERIFY(!TPreviewAction::Current());
    // Its own session goes; the later one stays.
    QTRY_VERIFY_WITH_TIMEOUT(!first, 3000);
    QVERIFY(second);
    QVERIFY(!second->Ended());
    QCOMPARE(later.socket.state(), QAbstractSocket::ConnectedState);
    QCOMPARE(w.account->HeldMessages.size(), 2);
    QCOMPARE(w.account->HeldMessages.at(1).Class, 'F');
    QVERIFY(w.account->HeldMessages.at(0).SeenInPreview && w.account->HeldMessages.at(1).SeenInPreview);
    QFile saved(w.folder.file(QStringLiteral("Work.pvw")));
    QVERIFY(saved.open(QIODevice::ReadOnly));
    QCOMPARE(ParseSavedClassification(saved.readAll().trimmed().split('\n')), w.account->HeldMessages);
}

int main(int argc, char *argv[])
{
    TClientApplication app(argc, argv);
    TestPopSessionPreview test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_popsessionpreview.moc"
