// The mailer's windows: the editor "Recruiter and Challenge Sender" over
// Recruit.Ini and the message, and the progress window of a batch. The
// mailer without them is tst_mailer.
#include "ChallengeProgress.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "JXEditValue.h"
#include "MailerWorld.h"
#include "Recruiter.h"
#include "SmtpTransport.h"
#include "TestFolder.h"

#include <QAbstractButton>
#include <QApplication>
#include <QButtonGroup>
#include <QFile>
#include <QGroupBox>
#include <QLabel>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>
#include <QTimer>

#include <sys/stat.h>

using namespace kvtest;
using namespace mailertest;

// Tests the challenge progress window and the recruiter editor inside a mail world that startWorld
// builds before each test and endWorld removes after it. The progress window is checked for its
// cap on senders and for freeing itself when full or aborted. A batch sent to a local SMTP sink
// shows no window for nine entries, and its button stops a batch of twenty. Recruit.Ini is written
// and then read back through the recruiter's fields. The editor coroutine is run to see that it
// asks to save only after the message text changes.
class TestRecruiter : public QObject, private mailertest::Fixture
{
    Q_OBJECT
private slots:
    void init();
    void cleanup();
    void progressWindow();
    void abortEndsBatch();
    void recruitIniRoundTrip();
    void editorAsksOnlyAfterChange();
};

void TestRecruiter::init()
{
    startWorld();
}

void TestRecruiter::cleanup()
{
    endWorld();
}

void TestRecruiter::progressWindow()
{
    TChallengeProgress *small = new TChallengeProgress(10);
    QVERIFY(small->isMinimized());
    QCOMPARE(small->ProgressBar1->maximum(), 10);
    QCOMPARE(small->Label1->text(), "Challenges are needed for 10senders.\r\nFor a large number of senders this can take "
                                    "many minutes, so please be patient while Kestrelvane does its job.");
    QPointer<TChallengeProgress> guard(small);
    // StepProgress returns false while no abort was asked for; after this first step the title
    // still reads 0 of 10.
    QVERIFY(!small->StepProgress());
    QCOMPARE(small->windowTitle(), "(0of 10) Challenges Sent");
    // Nine more steps make ten, which fills the bar; QTRY waits for the deferred deletion that
    // clears the guard.
    for (int i = 1; i < 10; ++i)
        small->StepProgress();
    // Full: the window closes and frees itself.
    QTRY_VERIFY(guard.isNull());

    auto *big = new TChallengeProgress(60);
    // Sixty senders are capped at fifty, and the label's added sentence tells that the rest wait
    // for the next download.
    QCOMPARE(big->ProgressBar1->maximum(), 50);
    QVERIFY(big->Label1->text().endsWith("\r\nA Maximum of 50 Challenges can be generated now.  The rest will be sent "
                                         "next time you download mail."));
    QPointer<TChallengeProgress> bigGuard(big);
    // After Button1 the next StepProgress returns true, and the window then frees itself.
    big->Button1->click();
    QVERIFY(big->StepProgress());
    QTRY_VERIFY(bigGuard.isNull());
}

void TestRecruiter::abortEndsBatch()
{
    SmtpSink sink;
    QString error;
    QVERIFY2(sink.start(&error), qPrintable(error));
    TRecruiter recruiter(setup(sink.port()));
    // Nine entries show no window; ten do.
    bool sawWindow = false;
    // The timer polls every 5 ms from the event loop while finish runs the batch, so a window that
    // shows and closes between polls could go unseen.
    QTimer watch;
    watch.setInterval(5);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *p = qobject_cast<TChallengeProgress *>(w); p && p->isVisible())
                sawWindow = true;
    });
    watch.start();
    finish(recruiter.SendBatch(entries(9), Own, mmRecordOnly, {}, 0));
    QVERIFY(!sawWindow);
    // Abort after the second mail.
    QObject::disconnect(&watch, nullptr, nullptr, nullptr);
    QObject::connect(&watch, &QTimer::timeout, [&] {
        if (sink.messages().size() < 2)
            return;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *p = qobject_cast<TChallengeProgress *>(w)) {
                sawWindow = true;
                p->Button1->click();
            }
    });
    const auto result = finish(recruiter.SendBatch(entries(20, "other.example"), Own, mmChallenge, {}, 0));
    QVERIFY(sawWindow);
    QVERIFY(result->Aborted);
    // The click comes once the sink holds two mails, so at least two were sent but not all twenty;
    // the sink's count must match Mailed exactly.
    QVERIFY(result->Mailed >= 2 && result->Mailed < 20);
    QCOMPARE(sink.messages().size(), result->Mailed);
}

void TestRecruiter::recruitIniRoundTrip()
{
    // 'G' scrambles to a carriage return, which a line cannot hold as it is.
    writeRecruitIni(2, QStringLiteral("smtp.example"), QStringLiteral("carol"), QStringLiteral("Good pass"));
    const QString path = m_folder->file(QString(kv::files::RecruitIni));
    struct stat status {};
    QCOMPARE(stat(QFile::encodeName(path).constData(), &status), 0);
    // Only the owner may read or write the file, because it holds the scrambled password.
    QCOMPARE(status.st_mode & 0777, 0600u);
    const QByteArray text = m_folder->read(QString(kv::files::RecruitIni));
    QVERIFY(!text.contains("Good pass"));
    QVERIFY(text.contains("Authenticate=2"));
    QVERIFY(text.contains("File=recruit-1.txt"));
    TRecruiter recruiter(setup(25));
    QCOMPARE(recruiter.evPassword->text(), "Good pass");
    QCOMPARE(recruiter.evServerName->text(), "smtp.example");
    // The client's format wins over the stored one in an unshown recruiter.
    QCOMPARE(recruiter.rgTextFormat->checkedId(), 0);
    recruiter.ShowServerBox();
    QVERIFY(!recruiter.gbServerToUse->isHidden());
    recruiter.rgOutGoingServer->button(0)->click();
    QVERIFY(recruiter.gbServerToUse->isHidden());
    // A plain scramble without line ends reads back too.
    writeRecruitIni(2, {}, {}, QStringLiteral("abc"));
    TRecruiter again(setup(25));
    QCOMPARE(again.evPassword->text(), "abc");
}

void TestRecruiter::editorAsksOnlyAfterChange()
{
    QString file;
    int format = -1;
    bool done = false;
    // The lambda captures file, format and done by reference; the task stays alive in running or
    // second until done is set.
    auto edit = [&]() -> QCoro::Task<> {
        co_await EditRecruitment(setup(25), &file, &format);
        done = true;
    };
    auto running = edit();
    TRecruiter *editor = nullptr;
    QTRY_VERIFY((editor = qobject_cast<TRecruiter *>(QApplication::activeModalWidget())) != nullptr);
    QCOMPARE(MailerInUse(), tMailerUse::Edit);
    editor->rgTextFormat->button(1)->click();
    editor->close();
    QTRY_VERIFY(done);
    // Changing only the format asks nothing, yet the chosen format 1 still comes back.
    QVERIFY(m_dialogs->shown().isEmpty());
    QCOMPARE(format, 1);
    QCOMPARE(file, "recruit-1.txt");
    QCOMPARE(MailerInUse(), tMailerUse::None);

    done = false;
    // Answer 0 to the queued save question keeps the edit, so the typed text starts the saved
    // message.
    m_dialogs->addAnswer(QStringLiteral("SaveRecruitmentMessage"), 0);
    auto second = edit();
    QTRY_VERIFY((editor = qobject_cast<TRecruiter *>(QApplication::activeModalWidget())) != nullptr);
    QCOMPARE(editor->rgTextFormat->checkedId(), 1);
    editor->Memo1->setFocus();
    QTest::keyClicks(editor->Memo1, "PS. ");
    editor->close();
    QTRY_VERIFY(done);
    QCOMPARE(m_dialogs->shownTexts(), QStringList{"Save Changes?"});
    QVERIFY(m_folder->read(QStringLiteral("recruit-1.txt")).startsWith("PS. Try Kestrelvane"));
}

QTEST_MAIN(TestRecruiter)
#include "tst_recruiter.moc"
