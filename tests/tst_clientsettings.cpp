// The client's settings file and its window's pages, driven through their
// widgets: KestrelvaneClient.Ini as loaded and saved, the choices and option
// groups, the challenge/response question, the Advanced page's write-back
// to WFAccounts.ini, the diagnostic buttons and the whitelist.
#include "Account.h"
#include "BuildConfig.h"
#include "ClientForm.h"
#include "Controls.h"
#include "Dialogs.h"
#include "FileNames.h"
#include "Files.h"
#include "JXEditValue.h"
#include "ScriptedServer.h"
#include "SkinManager.h"
#include "TestFolder.h"

#include <QCheckBox>
#include <QDir>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QTabWidget>
#include <QComboBox>
#include <QTest>
#include <QTextBrowser>

#include <memory>

namespace {

// The settings file's name, taken from its data and size, is given to the test folder's read and
// write as a path relative to the folder.
const QByteArray Ini = QByteArray(kv::files::ClientIni.data(), kv::files::ClientIni.size());
const QByteArray Accounts = QByteArray(kv::files::AccountsIni.data(), kv::files::AccountsIni.size());

// The exact bytes LoadSettings writes when there is no file: [SERVER] first, then [LOCAL] with its
// keys in this order, every line ending in CRLF.
QByteArray defaultsFile()
{
    return "[SERVER]\r\nHost=" + QByteArray(kv::build::CentralHost)
           + "\r\nAuthPort=2600\r\nForewardPort=2601\r\nVerify Port=2602\r\nTrust Port=2603\r\n\r\n"
             "[LOCAL]\r\nUserChoices=0\r\nMsg Handling=1\r\nAppendToOutgoing=1\r\nResponse Messages=2\r\n"
             "Holdtime=3\r\nAddHeader=0\r\nNoDeleteBounce=0\r\nRecruitment Message File=recruit-1.txt\r\n"
             "RecruitMsgType=1\r\nCurrent Skin=Desert\r\n";
}

// Keeps the whole question, buttons and icon too.
class RecordingDialogs : public kv::ScriptedDialogs
{
public:
    // Keeps a copy of each question before the scripted answer is given, so a test can check its
    // text, buttons and icon.
    int ask(const kv::Question &question) override
    {
        questions.append(question);
        return ScriptedDialogs::ask(question);
    }
    QList<kv::Question> questions;
};

// Replaces the whole text through real key events, so the box reacts as it would to a user typing.
void typeInto(TJXEditValue *box, const QString &text)
{
    box->selectAll();
    QTest::keyClick(box, Qt::Key_Delete);
    QTest::keyClicks(box, text);
}

} // namespace

// Each test gets a fresh folder and a fresh set of recorded dialogs; the client windows are made
// inside each test.
class TestClientSettings : public QObject
{
    Q_OBJECT
private slots:
    // setDialogs takes ownership of the recorder; m_dialogs is only a pointer to it, valid until
    // the next init installs another.
    void init();
    void cleanup();
    void loadWritesTheFile_data();
    void loadWritesTheFile();
    void changedFileRoundTrips();
    void noMessageHandlingItemKeepsViewMode();
    void choicesSetTheGroups_data();
    void choicesSetTheGroups();
    void challengeResponseAsks_data();
    void challengeResponseAsks();
    void choiceDescriptions();
    void advancedPageWritesAccountBack();
    void diagnosticButtons();
    void whitelistWiredIn();

private:
    // A client window without its start-up (no Configure, no listeners
    // until the accounts are started).
    std::unique_ptr<TClient> makeClient();

    std::unique_ptr<kvtest::TestFolder> m_folder;
    RecordingDialogs *m_dialogs = nullptr;
};

void TestClientSettings::init()
{
    m_folder = std::make_unique<kvtest::TestFolder>();
    QVERIFY(m_folder->isValid());
    auto dialogs = std::make_unique<RecordingDialogs>();
    m_dialogs = dialogs.get();
    kv::setDialogs(std::move(dialogs));
}

void TestClientSettings::cleanup()
{
    m_folder.reset();
}

// The SHOW argument is passed to the window; the program folder is then pointed at the test
// folder, so every file it reads or writes is there.
std::unique_ptr<TClient> TestClientSettings::makeClient()
{
    auto client = std::make_unique<TClient>(QStringList{QStringLiteral("SHOW")});
    client->Engine->ProgramFolder = m_folder->path();
    return client;
}

void TestClientSettings::loadWritesTheFile_data()
{
    // The file's bytes before loading, and the bytes LoadSettings must leave in it.
    QTest::addColumn<QByteArray>("before");
    QTest::addColumn<QByteArray>("after");

    // Without a file, every key is written with its default value.
    QTest::newRow("no file") << QByteArray() << defaultsFile();
    // Text where a number belongs reads as the default and is written so.
    QTest::newRow("unreadable values")
        << QByteArray("[LOCAL]\r\nHoldtime=abc\r\nMsg Handling=x1\r\nAddHeader=\r\n")
        << "[LOCAL]\r\nHoldtime=3\r\nMsg Handling=1\r\nAddHeader=0\r\nUserChoices=0\r\nAppendToOutgoing=1\r\n"
           "Response Messages=2\r\nNoDeleteBounce=0\r\nRecruitment Message File=recruit-1.txt\r\n"
           "RecruitMsgType=1\r\nCurrent Skin=Desert\r\n\r\n[SERVER]\r\nHost="
               + QByteArray(kv::build::CentralHost)
               + "\r\nAuthPort=2600\r\nForewardPort=2601\r\nVerify Port=2602\r\nTrust Port=2603\r\n";
}

void TestClientSettings::loadWritesTheFile()
{
    QFETCH(QByteArray, before);
    QFETCH(QByteArray, after);
    // An empty row writes no file at all, so the client finds none.
    if (!before.isEmpty())
        QVERIFY(m_folder->write(Ini, before));
    auto client = makeClient();
    // LoadSettings also writes the file back, with every missing or unreadable value replaced by
    // its default.
    client->LoadSettings();
    QCOMPARE(m_folder->read(Ini), after);

    // What the Settings page shows on a first start.
    QCOMPARE(client->rgUserChoices->ItemIndex(), 0);
    // Button 1 is Msg Handling=1 and, on the next line, button 2 is Response Messages=2, both from
    // the defaults.
    QVERIFY(client->rgBadMessagehandling->Button(1)->isChecked());
    QVERIFY(client->rgResponseMsgs->Button(2)->isChecked());
    QCOMPARE(client->evHoldTime->text(), QStringLiteral("3"));
    QVERIFY(client->cbAppendToOutgoing->isChecked());
    QVERIFY(!client->cbAddHeader->isChecked());
    QCOMPARE(client->Engine->ViewMode(), vmAccepted);
    QVERIFY(client->PreviewAvailable());
    // No [PTEST] section is in the file, so the port test counts as not passed.
    QVERIFY(!client->Engine->Settings.PortTestPassed);
    // The status text is built from the default ports 2600 to 2603.
    QCOMPARE(client->lPortStatus->text(), QStringLiteral("Normal UDP ports 2600-2603"));
    QCOMPARE(client->CentralHost(), QString::fromLatin1(kv::build::CentralHost));
    // The program set "Use Challenge/Response": no question.
    QVERIFY(m_dialogs->questions.isEmpty());
}

void TestClientSettings::changedFileRoundTrips()
{
    // Key names in other spellings, a foreign section and comments stay.
    const QByteArray file = "; kept as it is\r\n[server]\r\nhost=central.example.net\r\nAUTHPORT=80\r\n"
                            "ForewardPort=81\r\nverify port=82\r\nTrust Port=83\r\n\r\n[PTEST]\r\nFlag=1\r\n\r\n"
                            "[LOCAL]\r\nUserChoices=3\r\nmsg handling=3\r\nAppendToOutgoing=0\r\n"
                            "Response Messages=2\r\nHOLDTIME=12\r\nAddHeader=1\r\nNoDeleteBounce=1\r\n"
                            "Recruitment Message File=my recruit.txt\r\nRecruitMsgType=0\r\n"
                            "Current Skin=Winter Night\r\n\r\n[Other]\r\nx=y\r\n";
    QVERIFY(m_folder->write(Ini, file));
    auto client = makeClient();
    client->LoadSettings();
    // Nothing needed rewriting, so the file is left exactly as it was, comments and other sections
    // included.
    QCOMPARE(m_folder->read(Ini), file);

    QCOMPARE(client->CentralHost(), QStringLiteral("central.example.net"));
    const TClientSettings &settings = client->Engine->Settings;
    QCOMPARE(settings.AuthPort, 80);
    QCOMPARE(settings.ForwardPort, 81);
    QCOMPARE(settings.VerifyPort, 82);
    QCOMPARE(settings.TrustPort, 83);
    // A port other than the defaults is shown as the one UDP port in use, here AuthPort 80.
    QCOMPARE(client->lPortStatus->text(), QStringLiteral("Using UDP Port 80"));
    QCOMPARE(client->rgUserChoices->ItemIndex(), 3);
    // The groups end with their own keys, not with what the choice set.
    QCOMPARE(client->MsgHandlingItem(), mhShowAll);
    QCOMPARE(client->Engine->ViewMode(), vmAll);
    QVERIFY(!client->PreviewAvailable());
    // Response Messages 2 is the challenge item; when read from the file it is taken as it is,
    // without the question asked on a click.
    QCOMPARE(client->ResponseMsgsItem(), rmChallenge);
    QVERIFY(m_dialogs->questions.isEmpty());
    QVERIFY(!client->AppendToOutgoingChecked());
    QCOMPARE(client->HoldDays(), 12);
    QVERIFY(client->AddHeaderChecked());
    QVERIFY(client->NoDeleteBounceChecked());
    QCOMPARE(settings.RecruitFile, QStringLiteral("my recruit.txt"));
    QCOMPARE(settings.RecruitMsgType, 0);
    // The port test counts as passed with [PTEST] Flag=1 in the file.
    QVERIFY(settings.PortTestPassed);
    QCOMPARE(client->sSkinManager1->SkinName(), QStringLiteral("Winter Night"));

    // A change of skin saves at once; [PTEST] stays Configure's.
    client->sSkinManager1->SetSkinName(QStringLiteral("Silver"));
    // Only the skin's value changes in the file; every other byte stays.
    QCOMPARE(m_folder->read(Ini), QByteArray(file).replace("Winter Night", "Silver"));
}

void TestClientSettings::noMessageHandlingItemKeepsViewMode()
{
    // Bypass sets view mode 0; then no item at all leaves it so.
    QVERIFY(m_folder->write(Ini, "[LOCAL]\r\nUserChoices=3\r\nMsg Handling=-1\r\nHoldtime=0\r\n"));
    auto client = makeClient();
    client->LoadSettings();
    // Msg Handling -1 selects no item at all.
    QCOMPARE(client->MsgHandlingItem(), mhNone);
    QCOMPARE(client->Engine->ViewMode(), vmAll);
    QVERIFY(!client->PreviewAvailable());
    // Held mail never expires all at once.
    QCOMPARE(client->HoldDays(), 1);
    // The file keeps the values -1 and 0 as they were written, though the hold time reads as 1
    // day.
    QVERIFY(m_folder->read(Ini).contains("Msg Handling=-1\r\nHoldtime=0\r\n"));
}

void TestClientSettings::choicesSetTheGroups_data()
{
    // The choice clicked, and the message handling, response item and view mode it must leave.
    QTest::addColumn<int>("choice");
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<int>("responseMsgs");
    QTest::addColumn<int>("viewMode");

    // From "Msg Handling" mhShowBad and "Response Messages" rmRecruitment.
    QTest::newRow("Full") << int(ucFull) << int(mhHoldBad) << int(rmChallenge) << int(vmAccepted);
    QTest::newRow("Manual") << int(ucManual) << int(mhHoldBad) << int(rmNoResponse) << int(vmAccepted);
    QTest::newRow("Private") << int(ucPrivate) << int(mhDeleteBad) << int(rmNoResponse) << int(vmAccepted);
    QTest::newRow("Bypass") << int(ucBypass) << int(mhBypass) << int(rmRecruitment) << int(vmAll);
}

void TestClientSettings::choicesSetTheGroups()
{
    QFETCH(int, choice);
    QFETCH(int, msgHandling);
    QFETCH(int, responseMsgs);
    QFETCH(int, viewMode);
    // No choice at first, and Msg Handling 2 gives held view, so each row's click visibly changes
    // all three groups.
    QVERIFY(m_folder->write(Ini, "[LOCAL]\r\nUserChoices=-1\r\nMsg Handling=2\r\nResponse Messages=1\r\n"));
    auto client = makeClient();
    client->LoadSettings();
    QCOMPARE(client->Engine->ViewMode(), vmHeld);

    // A click on a choice sets both groups and the view mode from that choice.
    client->rgUserChoices->Button(choice)->click();
    QCOMPARE(client->MsgHandlingItem(), TMsgHandling(msgHandling));
    QCOMPARE(client->ResponseMsgsItem(), TResponseMessages(responseMsgs));
    QCOMPARE(client->Engine->ViewMode(), TViewMode(viewMode));
    // Even when a choice turns challenge/response on, the question is not asked.
    QVERIFY(m_dialogs->questions.isEmpty());
    // The flag raised while the groups are being set from the choice is lowered again afterwards.
    QVERIFY(!client->UpdatingControls);

    // The Settings page's groups changed by hand leave the choice as it was.
    client->rgBadMessagehandling->Button(3)->click();
    client->rgResponseMsgs->Button(0)->click();
    QCOMPARE(client->rgUserChoices->ItemIndex(), choice);
    QCOMPARE(client->Engine->ViewMode(), vmAll);
    // The choice is saved unchanged, with the two groups set by hand beside it.
    client->SaveSettings();
    QVERIFY(m_folder->read(Ini).contains("UserChoices=" + QByteArray::number(choice)
                                         + "\r\nMsg Handling=3\r\nResponse Messages=0\r\n"));
}

void TestClientSettings::challengeResponseAsks_data()
{
    // The index of the button answered: 0 is Yes, 1 is No, and -1 is the box closed.
    QTest::addColumn<int>("answer");
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<int>("responseMsgs");

    QTest::newRow("Yes") << 0 << int(mhHoldBad) << int(rmChallenge);
    QTest::newRow("No") << 1 << int(mhDeleteBad) << int(rmNoResponse);
    QTest::newRow("closed") << -1 << int(mhDeleteBad) << int(rmNoResponse);
}

void TestClientSettings::challengeResponseAsks()
{
    QFETCH(int, answer);
    QFETCH(int, msgHandling);
    QFETCH(int, responseMsgs);
    // UserChoices 2 with both groups at item 0 starts from delete-bad and no responses.
    QVERIFY(m_folder->write(Ini, "[LOCAL]\r\nUserChoices=2\r\nMsg Handling=0\r\nResponse Messages=0\r\n"));
    auto client = makeClient();
    client->LoadSettings();
    QCOMPARE(client->MsgHandlingItem(), mhDeleteBad);
    QCOMPARE(client->ResponseMsgsItem(), rmNoResponse);

    // The answer is queued under the question's name and used by the next question of that name.
    m_dialogs->addAnswer(QStringLiteral("ChallengeConfirm"), answer);
    // Choosing challenge/response by hand asks the question before anything changes.
    client->rgResponseMsgs->Button(2)->click();
    QCOMPARE(m_dialogs->questions.size(), 1);
    const kv::Question &question = m_dialogs->questions.first();
    QCOMPARE(question.text, QStringLiteral("Use of this option requires that you select\r\n"
                                           "\"Display Good Mail, Hold Bad Mail on Server\"\r\n"
                                           "under Message Handling Instructions.\r\n"
                                           "Do you wish to make this change?"));
    QCOMPARE(question.buttons, QStringList({QStringLiteral("Yes"), QStringLiteral("No")}));
    QCOMPARE(question.icon, kv::Question::Icon::Warning);
    // Yes also switches message handling to hold-bad and keeps the challenge item; No and closing
    // leave message handling and return to no responses.
    QCOMPARE(client->MsgHandlingItem(), TMsgHandling(msgHandling));
    QCOMPARE(client->ResponseMsgsItem(), TResponseMessages(responseMsgs));
    // In all three rows the view mode remains accepted.
    QCOMPARE(client->Engine->ViewMode(), vmAccepted);

    // Asked every time it is chosen by hand, also with item 1 selected.
    client->rgBadMessagehandling->Button(1)->click();
    // No still undoes the choice even though hold-bad is already selected.
    m_dialogs->addAnswer(QStringLiteral("ChallengeConfirm"), 1);
    client->rgResponseMsgs->Button(2)->click();
    QCOMPARE(m_dialogs->questions.size(), 2);
    QCOMPARE(client->ResponseMsgsItem(), rmNoResponse);
    // Other items ask nothing.
    client->rgResponseMsgs->Button(1)->click();
    // Choosing item 1 asks nothing, so the count stays at two.
    QCOMPARE(m_dialogs->questions.size(), 2);
    // A session's end that turns the responses off shows on the page.
    m_dialogs->addAnswer(QStringLiteral("ChallengeConfirm"), 0);
    client->rgResponseMsgs->Button(2)->click();
    QCOMPARE(m_dialogs->questions.size(), 3);
    QCOMPARE(client->ResponseMsgsItem(), rmChallenge);
    // The engine turns responses off itself; the page follows with item 0 checked and without
    // asking again.
    client->Engine->TurnOffResponseMessages();
    QCOMPARE(client->ResponseMsgsItem(), rmNoResponse);
    QVERIFY(client->rgResponseMsgs->Button(0)->isChecked());
    QCOMPARE(m_dialogs->questions.size(), 3);
}

void TestClientSettings::choiceDescriptions()
{
    auto client = makeClient();
    client->LoadSettings();
    // The window starts on the Settings page, where the hold time is typed.
    client->PageControl1->setCurrentWidget(client->TabSheet1);
    client->show();
    QVERIFY(QTest::qWaitForWindowExposed(client.get()));
    // The new hold time, 14 days, must appear in the descriptions of the first two choices once
    // the choices page is shown.
    typeInto(client->evHoldTime, QStringLiteral("14"));
    client->PageControl1->setCurrentWidget(client->TabSheet0);
    QCOMPARE(client->ChoiceDescriptions[0]->text(),
             QStringLiteral("Hold bad mail on server. Use Spam-Free Channel, Preview, Whitelist & Challenge/response. "
                            "Remove spam on bounced challenges. Spam expires after 14-days. (PREFERRED CHOICE)"));
    QCOMPARE(client->ChoiceDescriptions[1]->text(),
             QStringLiteral("Hold bad mail on server. Use Spam-Free Channel. Use Preview & Whitelist. No "
                            "Challenge/response. Spam expires after 14-days."));
    QCOMPARE(client->ChoiceDescriptions[2]->text(),
             QStringLiteral("Accept Spam-free Channel and whitelist mail ONLY. Everything else is deleted immediately "
                            "and automatically from the server.  Preview not available, Challenge/response not used."));
    QCOMPARE(client->ChoiceDescriptions[3]->text(),
             QStringLiteral("Accept all incoming mail (including everything previously held on server). Don't stamp "
                            "outgoing mail.  This is a pass-through setting."));
    // The hold days are read back from the box that was typed into.
    QCOMPARE(client->HoldDays(), 14);
}

void TestClientSettings::advancedPageWritesAccountBack()
{
    // Four free ports: SMTP and POP for Work, then SMTP and POP for Home.
    const quint16 ports[] = {kvtest::unusedPort(), kvtest::unusedPort(), kvtest::unusedPort(), kvtest::unusedPort()};
    // Work has old ports, one key spelled in lower case and an extra Serial key; Home has no old
    // ports at all.
    const QByteArray accounts
        = "[Work]\r\nAccount Name=Work\r\nInstalled=1\r\nSMTP Host=smtp.work.example\r\nSMTP Port="
          + QByteArray::number(ports[0]) + "\r\nOld SMTP Port=587\r\nPOP Host=pop.work.example\r\nPOP Port="
          + QByteArray::number(ports[1])
          + "\r\nold pop port=995\r\neMail Address=me@work.example\r\nSerial=7\r\n\r\n"
            "[Home]\r\nAccount Name=Home\r\nInstalled=1\r\nSMTP Host=smtp.home.example\r\nSMTP Port="
          + QByteArray::number(ports[2]) + "\r\nPOP Host=pop.home.example\r\nPOP Port="
          + QByteArray::number(ports[3]) + "\r\neMail Address=me@home.example\r\n";
    QVERIFY(m_folder->write(Accounts, accounts));
    auto client = makeClient();
    client->LoadSettings();
    client->ReloadAccounts();
    client->show();
    client->activateWindow();
    // The window must be active for focus changes to send the focus-out events that write the
    // account back.
    QVERIFY(QTest::qWaitForWindowActive(client.get()));
    client->PageControl1->setCurrentWidget(client->TabSheet2);
    QCOMPARE(client->cbAccounts->count(), 2);
    // No account is chosen at first, so the page shows none as selected.
    QVERIFY(client->cbAccounts->currentText().isEmpty());
    QCOMPARE(client->lStatus->text(), QStringLiteral("None Selected"));

    // Without a chosen account nothing is written.
    client->evSMTPHost->setFocus(Qt::TabFocusReason);
    // The edit marks the settings as changed, but the focus moves that follow have no account to
    // write to.
    typeInto(client->evSMTPHost, QStringLiteral("lost.example"));
    QVERIFY(client->SettingsChanged);
    client->evWrenfoldHost->setFocus(Qt::TabFocusReason);
    client->cbAccounts->setFocus(Qt::TabFocusReason);
    QCOMPARE(m_folder->read(Accounts), accounts);

    // Choosing "Work" shows its fields, "old pop port" included.
    QTest::keyClick(client->cbAccounts, Qt::Key_Down);
    QCOMPARE(client->Engine->SelectedAccount, 0);
    QCOMPARE(client->lStatus->text(), QStringLiteral("Installed"));
    // The local input port box shows the account's SMTP Port, and the output port box its POP
    // Port.
    QCOMPARE(client->evLocalInputPort->AsInteger(), int(ports[0]));
    QCOMPARE(client->evSMTPHost->text(), QStringLiteral("smtp.work.example"));
    QCOMPARE(client->evOldSMTPPort->AsInteger(), 587);
    QCOMPARE(client->evLocalOutputPort->AsInteger(), int(ports[1]));
    QCOMPARE(client->evPOP3Host->text(), QStringLiteral("pop.work.example"));
    QCOMPARE(client->evOldPOPPort->AsInteger(), 995);
    QCOMPARE(client->evEmailAddress->text(), QStringLiteral("me@work.example"));
    // Filling the boxes from the chosen account does not count as a change.
    QVERIFY(!client->SettingsChanged);
    QVERIFY(client->evLocalInputPort->isEnabled() && client->evLocalInputPort->isReadOnly());

    // An edit stays unwritten over a change of page ...
    client->evPOP3Host->setFocus(Qt::TabFocusReason);
    typeInto(client->evPOP3Host, QStringLiteral("pop2.work.example"));
    client->PageControl1->setCurrentWidget(client->TabSheet1);
    client->PageControl1->setCurrentWidget(client->TabSheet2);
    QCOMPARE(m_folder->read(Accounts), accounts);
    QCOMPARE(client->cbAccounts->currentIndex(), 0);
    // ... until the host box loses the focus; every account restarts.
    QPointer<TAccount> before = client->Engine->AccountList.at(0).Account;
    // The focus leaves the POP host box, which writes the account back.
    client->evWrenfoldHost->setFocus(Qt::TabFocusReason);
    client->evOldPOPPort->setFocus(Qt::TabFocusReason);
    QVERIFY(!client->SettingsChanged);
    QVERIFY(!before);
    // Only the POP Host value changes; the lower-case key and the other lines stay as they were.
    QByteArray expected = QByteArray(accounts).replace("POP Host=pop.work", "POP Host=pop2.work");
    QCOMPARE(m_folder->read(Accounts), expected);
    QCOMPARE(client->Engine->AccountList.at(0).Account->POPHost, QStringLiteral("pop2.work.example"));

    // Edits go to the account they were made on, also when another account
    // is chosen next.
    typeInto(client->evOldPOPPort, QStringLiteral("1995"));
    client->cbAccounts->setFocus(Qt::TabFocusReason);
    QTest::keyClick(client->cbAccounts, Qt::Key_Down);
    QCOMPARE(client->Engine->SelectedAccount, 1);
    expected.replace("old pop port=995", "old pop port=1995");
    // The page showed TLS for port 995; the account keeps what was shown.
    QCOMPARE(client->cbPOPSecurity->currentText(), QStringLiteral("None"));
    // The security shown for Work is appended to the end of its section, after Serial.
    expected.replace("Serial=7\r\n", "Serial=7\r\nPOP Security=TLS\r\n");
    QCOMPARE(m_folder->read(Accounts), expected);
    QCOMPARE(client->Engine->AccountList.at(0).Account->OldPOPPort, 1995);
    QCOMPARE(client->evPOP3Host->text(), QStringLiteral("pop.home.example"));
    // Home has no old ports, so the page shows 25 and 110.
    QCOMPARE(client->evOldSMTPPort->AsInteger(), 25);
    QCOMPARE(client->evOldPOPPort->AsInteger(), 110);

    // Closing the window writes back too; Home gets every field.
    typeInto(client->evEmailAddress, QStringLiteral("you@home.example"));
    // Home's missing old ports are appended with the spelling OLD SMTP Port and OLD POP Port.
    client->close();
    QVERIFY(client->isHidden());
    QVERIFY(m_folder->read(Accounts).endsWith("[Home]\r\nAccount Name=Home\r\nInstalled=1\r\n"
                                              "SMTP Host=smtp.home.example\r\nSMTP Port="
                                              + QByteArray::number(ports[2]) + "\r\nPOP Host=pop.home.example\r\n"
                                              "POP Port=" + QByteArray::number(ports[3])
                                              + "\r\neMail Address=you@home.example\r\nOLD SMTP Port=25\r\n"
                                                "OLD POP Port=110\r\n"));
    QCOMPARE(client->Engine->AccountList.at(1).Account->EMailAddress, QStringLiteral("you@home.example"));
}

void TestClientSettings::diagnosticButtons()
{
    auto client = makeClient();
    client->LoadSettings();
    client->Memo1->appendPlainText(QStringLiteral("first line"));
    client->Memo1->appendPlainText(QStringLiteral("second line"));
    const QString target = m_folder->file(QStringLiteral("saved.txt"));

    // Cancelled: nothing written.
    client->bSave->click();
    QVERIFY(!QFile::exists(target));
    m_dialogs->addFileAnswer(QStringLiteral("SaveDiagnostics"), target);
    client->bSave->click();
    // Each line of the log is saved with a CRLF after it.
    QCOMPARE(m_folder->read(QStringLiteral("saved.txt")), QByteArray("first line\r\nsecond line\r\n"));
    // A file that cannot be written is told, not hidden.
    m_dialogs->addFileAnswer(QStringLiteral("SaveDiagnostics"), m_folder->file(QStringLiteral("no/such/folder.txt")));
    // A path inside a folder that does not exist cannot be written, so an error text is shown.
    client->bSave->click();
    QVERIFY(m_dialogs->shownTexts().last().startsWith(QStringLiteral("The diagnostic log could not be saved")));

    client->bClear->click();
    QVERIFY(client->Memo1->toPlainText().isEmpty());

    // Button3 opens one text browser, and it is visible.
    client->Button3->click();
    const auto browsers = client->findChildren<QTextBrowser *>();
    QCOMPARE(browsers.size(), 1);
    QVERIFY(browsers.first()->isVisible());
}

void TestClientSettings::whitelistWiredIn()
{
    auto client = makeClient();
    // Before LoadWhitelist nothing is listed.
    QVERIFY(!client->IsWhitelisted("ann@example.org"));
    client->LoadWhitelist();
    // The address is stored trimmed and in lower case, and is then matched without regard to case.
    client->AddToWhitelist(" Ann@Example.ORG ");
    QCOMPARE(m_folder->read(kv::files::Whitelist), QByteArray("ann@example.org\r\n"));
    QVERIFY(client->IsWhitelisted("ANN@example.org"));

    // Saved by another program: seen at the next test and kept at the next
    // addition.
    QVERIFY(kv::writeFileAtomically(m_folder->file(kv::files::Whitelist), "@@example.net\r\nann@example.org\r\n"));
    // An entry of @@ and a domain matches any address at exactly that domain, whatever its case,
    // but not at a subdomain.
    QVERIFY(client->IsWhitelisted("bob@EXAMPLE.net"));
    QVERIFY(!client->IsWhitelisted("bob@sub.example.net"));
    // Adding reads the file again first, so the other program's entries are kept.
    client->AddToWhitelist("cy@example.com");
    QCOMPARE(m_folder->read(kv::files::Whitelist),
             QByteArray("@@example.net\r\nann@example.org\r\ncy@example.com\r\n"));

    // A file that cannot be read is logged and left alone; the addition
    // waits for the next save.
    QVERIFY(QFile::remove(m_folder->file(kv::files::Whitelist)));
    // A folder in the whitelist file's place makes reading it fail.
    QVERIFY(QDir(m_folder->path()).mkpath(QString(kv::files::Whitelist) + QStringLiteral("/inside")));
    client->AddToWhitelist("dee@example.com");
    // The list in memory is kept while the file cannot be read.
    QVERIFY(client->IsWhitelisted("cy@example.com"));
    QVERIFY(m_folder->read(kv::files::ErrorLog).contains("file read error on: "));
    QVERIFY(QFile::exists(m_folder->file(QString(kv::files::Whitelist) + QStringLiteral("/inside"))));
    QVERIFY(QDir(m_folder->file(kv::files::Whitelist)).removeRecursively());
    client->SaveWhitelist();
    QCOMPARE(m_folder->read(kv::files::Whitelist), QByteArray("dee@example.com\r\n"));
}

// Creates the GUI application and runs every test slot of TestClientSettings.
QTEST_MAIN(TestClientSettings)
#include "tst_clientsettings.moc"
