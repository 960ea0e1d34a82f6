// Configure's main window over a table of scripted mail programs: the scan
// and its check marks, the apply with its failures, manual accounts, the
// close and the runs its argument selects.
#include "MainWindow.h"
#include "ManualAcct.h"
#include "ServerComTest.h"

#include "CentralServerDouble.h"
#include "ScriptedServer.h"

#include "Dialogs.h"
#include "JXEditValue.h"
#include "MailServers.h"
#include "NamedEvents.h"
#include "TestFolder.h"

#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QListWidget>
#include <QProcess>
#include <QPushButton>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QCheckBox>
#include <QSignalSpy>
#include <QComboBox>
#include <QTest>

namespace {

// The registry knows Microsoft's and Qualcomm's programs and Netscape's
// vendor key without its program key.
const QByteArray UserReg = "WINE REGISTRY Version 2\n\n"
                           "[Software\\\\Microsoft\\\\Internet Account Manager] 1\n\"x\"=\"1\"\n\n"
                           "[Software\\\\Qualcomm\\\\Eudora] 1\n\"x\"=\"1\"\n\n"
                           "[Software\\\\Netscape\\\\Other] 1\n\"x\"=\"1\"\n";

// A mail program's settings as the fake adapters keep them.
struct FakeProgram
{
    // The server the fake program points at. An install records it in the account and replaces it
    // with "LOCALHOST"; an uninstall restores it from the account.
    QString server = QStringLiteral("pop.example.org");
    // The port changes with the server: an install sets it to the account's local POP port, and an
    // uninstall restores the recorded original.
    int port = 110;
    // When set, the install adapter returns false after logging its call, and it leaves the
    // program unchanged.
    bool failInstall = false;
    // When set, the uninstall adapter returns false, and the program stays pointed at the proxy.
    bool failUninstall = false;
    // The install raises this, as an adapter whose settings file cannot be read.
    QString installError = {};
};

// Each test builds one of these first: it owns the temporary folder, writes the registry file,
// installs scripted dialogs and clears the ConfigReady flag. It also keeps the fake programs and
// the logs that the adapters fill.
class Fixture
{
public:
    Fixture()
    {
        // The prefix folder must exist before user.reg can be written; the scan decides from this
        // file which rows have a program installed.
        QDir().mkpath(folder.winePrefix());
        QFile reg(folder.winePrefix() + QStringLiteral("/user.reg"));
        reg.open(QIODevice::WriteOnly);
        reg.write(UserReg);
        reg.close();
        // kv::setDialogs takes ownership of the scripted dialogs. The raw pointer is kept only to
        // read what was shown and to queue answers, and it stays valid while those dialogs remain
        // installed.
        auto scripted = std::make_unique<kv::ScriptedDialogs>();
        dialogs = scripted.get();
        kv::setDialogs(std::move(scripted));
        // The flag is cleared so that a test can tell whether this window's run set it.
        kv::NamedFlag::reset(QString::fromLatin1(kv::events::ConfigReady));
    }

    // Binds fake adapters: row 0 finds the accounts named in found0, row 4
    // those in found4, row 6 would find "never" if it were asked.
    void bind(TWrenfoldConfigure &window)
    {
        // Every row is emptied first, so only the rows bound below take part, and their fakes
        // touch nothing outside the test folder.
        for (TInstallers &row : window.Installers) {
            row.ProcessNames.clear();
            row.OnFindAccounts = nullptr;
            row.OnInstall = row.OnUninstall = row.OnVerify = nullptr;
            row.AsksForSecurity = false;
        }
        // Builds a finder over a list that it holds by pointer, so the list is read when the scan
        // runs. Each call records its row and adds every listed name, unchecked.
        const auto finder = [this, &window](QStringList *names) {
            return [this, &window, names](int row) {
                finderRows.append(row);
                for (const QString &name : *names)
                    window.AddAccountItem(name, row, false);
                return true;
            };
        };
        window.Installers[rowOutlookExpress].OnFindAccounts = finder(&found0);
        window.Installers[rowEudora].OnFindAccounts = finder(&found4);
        // This row gets a finder that would add "never". The registry holds its vendor key without
        // the program key, and scanListsAndVerifies checks that this finder is never called.
        window.Installers[rowMessenger].OnFindAccounts = finder(&never);
        for (int row : {int(rowOutlookExpress), int(rowEudora)}) {
            // QHash's operator[] inserts a default FakeProgram for an unknown name, so an account
            // with no entry starts at pop.example.org:110. The install throws before it checks
            // failInstall, and on success it writes the original servers into the account record
            // and then repoints the program.
            window.Installers[row].OnInstall = [this](rAccountVars &a) {
                FakeProgram &p = programs[a.AccountName];
                calls.append(QStringLiteral("install ") + a.AccountName);
                if (!p.installError.isEmpty())
                    throw std::runtime_error(p.installError.toStdString());
                if (p.failInstall)
                    return false;
                a.POPHost = p.server;
                a.OldPOPPort = p.port;
                a.SMTPHost = QStringLiteral("smtp.example.org");
                a.OldSMTPPort = 25;
                a.EMailAddress = QStringLiteral("me@example.org");
                p.server = QStringLiteral("LOCALHOST");
                p.port = a.LocalPOPPort;
                return true;
            };
            // The restore comes from the account record, not from the fake's own memory, so a
            // wrong record would leave the wrong server behind.
            window.Installers[row].OnUninstall = [this](rAccountVars &a) {
                FakeProgram &p = programs[a.AccountName];
                calls.append(QStringLiteral("uninstall ") + a.AccountName);
                if (p.failUninstall)
                    return false;
                p.server = a.POPHost;
                p.port = a.OldPOPPort;
                return true;
            };
            // An account counts as connected only when its program points at localhost, in any
            // letter case, and on exactly the account's local POP port. For example, Work at
            // "localhost":2503 passes against its section's POP Port 2503.
            window.Installers[row].OnVerify = [this](rAccountVars &a) {
                const FakeProgram &p = programs[a.AccountName];
                return p.server.compare(QStringLiteral("localhost"), Qt::CaseInsensitive) == 0 && p.port == a.LocalPOPPort;
            };
        }
    }

    // Shows the window and waits for its activation (the scan).
    bool start(TWrenfoldConfigure &window)
    {
        // Binding must come before Start, because Start begins the scan that calls the finders.
        // The result is false if activation does not come within qWaitFor's default timeout.
        bind(window);
        window.Start(kv::ShowMode::Normal);
        return QTest::qWaitFor([&window] { return window.Activated; });
    }

    // The accounts file is read from the test folder; a file that does not exist reads as empty,
    // which later checks use for "nothing written".
    QByteArray accounts() const { return folder.read(QStringLiteral("WFAccounts.ini")); }
    bool writeAccounts(const QByteArray &text) const { return folder.write(QStringLiteral("WFAccounts.ini"), text); }

    kvtest::TestFolder folder;
    kv::ScriptedDialogs *dialogs = nullptr;
    QStringList found0;
    QStringList found4;
    QStringList never{QStringLiteral("never")};
    QList<int> finderRows;
    QStringList calls;
    QHash<QString, FakeProgram> programs;
};

// Returns empty when the file cannot be opened, like the other readAll helper.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList itemTexts(const TWrenfoldConfigure &window)
{
    QStringList texts;
    for (int i = 0; i < window.CheckListBox1->count(); ++i)
        texts.append(window.CheckListBox1->item(i)->text());
    return texts;
}

QList<bool> marks(const TWrenfoldConfigure &window)
{
    QList<bool> result;
    for (int i = 0; i < window.CheckListBox1->count(); ++i)
        result.append(window.CheckListBox1->item(i)->checkState() == Qt::Checked);
    return result;
}

// Returns the first item whose text matches exactly, or null, which lets a QTRY loop wait for an
// item to appear.
QListWidgetItem *item(const TWrenfoldConfigure &window, const QString &text)
{
    const auto found = window.CheckListBox1->findItems(text, Qt::MatchExactly);
    return found.isEmpty() ? nullptr : found.first();
}

// The item is made current before its mark flips, as a user's click would do. If the item is
// missing, QVERIFY fails the test and returns from this helper only.
void toggle(TWrenfoldConfigure &window, const QString &text)
{
    QListWidgetItem *i = item(window, text);
    QVERIFY(i);
    window.CheckListBox1->setCurrentItem(i);
    i->setCheckState(i->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

// The dialog is looked up as a child of the window and returned only while it is visible, so QTRY
// loops keep polling until it is shown.
TManualAcct *openDialog(const TWrenfoldConfigure &window)
{
    TManualAcct *dialog = window.findChild<TManualAcct *>();
    return dialog && dialog->isVisible() ? dialog : nullptr;
}

QByteArray section(const QString &name, const char *type, int smtpPort, int serial, const char *installed = "1",
                   int oldPop = 110, int oldSmtp = 25)
{
    // Builds one account section with CRLF line ends. The POP port is always the SMTP port plus
    // one, so 2502 gives SMTP 2502 and POP 2503, and OLD POP Host is left empty.
    return "[" + name.toUtf8() + "]\r\nAccount Name=" + name.toUtf8() + "\r\nAccount Type=" + type + "\r\nInstalled="
           + installed + "\r\nOLD SMTP Port=" + QByteArray::number(oldSmtp) + "\r\nOLD POP Host=\r\nOLD POP Port="
           + QByteArray::number(oldPop) + "\r\nSMTP Port=" + QByteArray::number(smtpPort) + "\r\nPOP Port="
           + QByteArray::number(smtpPort + 1) + "\r\nSMTP Host=smtp.example.org\r\nPOP Host=pop.example.org\r\n"
           + "eMail Address=me@example.org\r\nSerial=" + QByteArray::number(serial) + "\r\n";
}

} // namespace

class TestConfigure : public QObject
{
    Q_OBJECT
private slots:
    void scanListsAndVerifies();
    void checkMarksShowPendingChanges();
    void applyConnectsAndDisconnects();
    void applyReportsFailures();
    void registryChangesAreWrittenAndChecked();
    void manualAccountThroughTheDialog();
    void manualAccountNameIsNeverOverwritten();
    void exitAsksAboutPendingChanges();
    void setupRunEndsByItself_data();
    void setupRunEndsByItself();
    void portsRunTestsThePortsFirst();
    void viewRawOnlyInCapitals();
    void bracketsInNames();
    void unreadablePrefsIsAWarning();
};

void TestConfigure::scanListsAndVerifies()
{
    Fixture f;
    // The second name differs from the first only in case, so it is listed with the suffix "(1)"
    // rather than merged.
    f.found0 = {QStringLiteral("Outlook Express: Work"), QStringLiteral("outlook express: work"),
                QStringLiteral("Outlook Express: Changed"), QStringLiteral("Outlook Express: Bad ports")};
    f.found4 = {QStringLiteral("Eudora: Home")};
    f.programs[QStringLiteral("Outlook Express: Work")] = {QStringLiteral("localhost"), 2503};
    f.programs[QStringLiteral("Outlook Express: Bad ports")] = {QStringLiteral("LOCALHOST"), 2507};
    f.programs[QStringLiteral("Outlook Express: Changed")] = {QStringLiteral("pop.example.org"), 110};
    // Four of the five sections belong to accounts that the finders list; the last belongs to none
    // of them.
    QVERIFY(f.writeAccounts(section(QStringLiteral("Mine"), "Manual", 2500, 4)
                            + section(QStringLiteral("Outlook Express: Work"), "Auto", 2502, 2)
                            + section(QStringLiteral("Outlook Express: Changed"), "Auto", 2504, 7)
                            // Its "original" port is a proxy port: recorded from an account
                            // already pointing at the proxy.
                            + section(QStringLiteral("Outlook Express: Bad ports"), "Auto", 2506, 3, "1", 2501)
                            + section(QStringLiteral("Gone: program removed"), "Auto", 2508, 12)));
    TWrenfoldConfigure window({});
    QVERIFY(f.start(window));

    // Manual accounts first, then each installed program's finder in row
    // order; Netscape's vendor key exists but not its program key.
    QCOMPARE(f.finderRows, (QList<int>{rowOutlookExpress, rowEudora}));
    QCOMPARE(itemTexts(window),
             (QStringList{QStringLiteral("Mine"), QStringLiteral("Outlook Express: Work"),
                          QStringLiteral("outlook express: work(1)"), QStringLiteral("Outlook Express: Changed"),
                          QStringLiteral("Outlook Express: Bad ports"), QStringLiteral("Eudora: Home")}));
    // Only the manual account and Work are checked. The case-duplicate and Home have no section,
    // Changed fails verification, and Bad ports is rejected for its recorded proxy port.
    QCOMPARE(marks(window), (QList<bool>{true, true, false, false, false, false}));
    // The listed serials only: the program that is gone does not count.
    QCOMPARE(window.AccountStore->MaxSerial, 7);

    // Both changed accounts are reported; their sections keep the original
    // servers but no longer count as connected.
    const QStringList told = f.dialogs->shownTexts();
    // Exactly one message for each changed account: Changed and Bad ports.
    QCOMPARE(told.size(), 2);
    // The message begins with its first word, each line at the margin.
    QVERIFY2(told[0].startsWith(QStringLiteral("The eMail Account: Outlook Express: Changed\r\nhas been uninstalled")),
             qPrintable(told[0]));
    QVERIFY(told[0].contains(QStringLiteral("settings.\r\nFirst check")));
    QVERIFY(told[1].contains(QStringLiteral("Outlook Express: Bad ports")));
    // A second store over the same folder reads what the window wrote to disk, not the window's
    // copy in memory.
    TWFAccounts store(f.folder.path());
    QVERIFY(store.ReadAccount(QStringLiteral("Outlook Express: Changed")));
    QVERIFY(!store.AccountVars.Installed);
    QCOMPARE(store.AccountVars.POPHost, QStringLiteral("pop.example.org"));
    QCOMPARE(window.ItemNotes.value(QStringLiteral("Outlook Express: Changed")), QStringLiteral("changed"));
    // The accounts the scan marked as changed do not count as pending, so the apply button stays
    // off.
    QVERIFY(!window.bDoInstall->isEnabled());
    // Runs that end release the store themselves, as exitAsksAboutPendingChanges checks; tests
    // that leave the run open drop it by hand before the window goes.
    window.AccountStore.reset();
}

void TestConfigure::checkMarksShowPendingChanges()
{
    Fixture f;
    f.found4 = {QStringLiteral("Eudora: A"), QStringLiteral("Eudora: B")};
    TWrenfoldConfigure window({});
    QVERIFY(f.start(window));
    // No snapshot exists until the first click.
    QVERIFY(window.CheckSnapshot.isEmpty());
    toggle(window, QStringLiteral("Eudora: A"));
    // The baseline is taken at the first click, with the mark from before it.
    QCOMPARE(window.CheckSnapshot, (QList<bool>{false, false}));
    // The click leaves the item's mark different from the snapshot.
    QVERIFY(window.IsPending(0));
    QVERIFY(window.bDoInstall->isEnabled());
    // Flipping it back matches the snapshot again, so nothing is pending and apply turns off.
    toggle(window, QStringLiteral("Eudora: A"));
    QVERIFY(!window.IsPending(0));
    QVERIFY(!window.bDoInstall->isEnabled());
    window.AccountStore.reset();
}

void TestConfigure::applyConnectsAndDisconnects()
{
    Fixture f;
    f.found0 = {QStringLiteral("Outlook Express: Work")};
    f.found4 = {QStringLiteral("Eudora: Home")};
    f.programs[QStringLiteral("Outlook Express: Work")] = {QStringLiteral("LOCALHOST"), 2503};
    // Elsewhere's section names no listed account; it survives the apply, and its ports 2504/2505
    // and serial 9 take part in choosing the new account's values.
    QVERIFY(f.writeAccounts(section(QStringLiteral("Mine"), "Manual", 2500, 4)
                            + section(QStringLiteral("Outlook Express: Work"), "Auto", 2502, 2)
                            + section(QStringLiteral("Elsewhere"), "Auto", 2504, 9, "1")));
    TWrenfoldConfigure window({});
    QVERIFY(f.start(window));
    toggle(window, QStringLiteral("Eudora: Home"));
    toggle(window, QStringLiteral("Outlook Express: Work"));
    toggle(window, QStringLiteral("Mine"));
    QVERIFY(window.bDoInstall->isEnabled());
    window.bDoInstall->click();
    QTRY_VERIFY(!window.bDoInstall->isEnabled());
    // Only two adapter calls are made: the manual account is removed without any call.
    QTRY_COMPARE(f.calls.size(), 2);

    // From the last item to the first.
    QCOMPARE(f.calls, (QStringList{QStringLiteral("install Eudora: Home"), QStringLiteral("uninstall Outlook Express: Work")}));
    // The removed manual account leaves the list entirely, while the disconnected Work stays in
    // it, unchecked.
    QCOMPARE(itemTexts(window), (QStringList{QStringLiteral("Outlook Express: Work"), QStringLiteral("Eudora: Home")}));
    QCOMPARE(marks(window), (QList<bool>{false, true}));
    QVERIFY(!window.IsPending(0) && !window.IsPending(1));
    QCOMPARE(f.programs[QStringLiteral("Outlook Express: Work")].server, QStringLiteral("pop.example.org"));
    QCOMPARE(f.programs[QStringLiteral("Eudora: Home")].server, QStringLiteral("LOCALHOST"));

    // The new account takes the first pair no section used when it was
    // installed (the walk reaches the manual account's removal later) and a
    // serial above every serial of the file.
    TWFAccounts store(f.folder.path());
    QCOMPARE(store.readSections(), (QStringList{QStringLiteral("Elsewhere"), QStringLiteral("Eudora: Home")}));
    QVERIFY(store.ReadAccount(QStringLiteral("Eudora: Home")));
    // The pairs in use were 2500, 2502 and 2504, and the manual account's removal came last in the
    // walk, so 2506 is the first free pair. The highest serial in the file was 9, so the new
    // account gets 10.
    QCOMPARE(store.AccountVars.LocalSMTPPort, 2506);
    QCOMPARE(store.AccountVars.Serial, 10);
    QCOMPARE(store.AccountVars.AccountType, QStringLiteral("Auto"));
    QVERIFY(store.AccountVars.Installed);
    QCOMPARE(store.AccountVars.POPHost, QStringLiteral("pop.example.org"));
    QVERIFY(f.dialogs->shownTexts().isEmpty());
    window.AccountStore.reset();
}

void TestConfigure::applyReportsFailures()
{
    Fixture f;
    f.found0 = {QStringLiteral("Outlook Express: Work")};
    f.found4 = {QStringLiteral("Eudora: Home"), QStringLiteral("Eudora: Already"), QStringLiteral("Eudora: Unread")};
    // The Work account is connected and its uninstall fails.
    f.programs[QStringLiteral("Outlook Express: Work")] = {QStringLiteral("LOCALHOST"), 2503, false, true};
    f.programs[QStringLiteral("Eudora: Home")].failInstall = true;
    f.programs[QStringLiteral("Eudora: Unread")].installError = QStringLiteral("eudora.ini cannot be read.");
    // Points at the proxy already, with ports no section knows.
    f.programs[QStringLiteral("Eudora: Already")] = {QStringLiteral("localhost"), 2511};
    // The accounts file holds only Work's section; it is compared byte for byte at the end.
    const QByteArray before = section(QStringLiteral("Outlook Express: Work"), "Auto", 2502, 2);
    QVERIFY(f.writeAccounts(before));
    TWrenfoldConfigure window({});
    QVERIFY(f.start(window));
    toggle(window, QStringLiteral("Eudora: Home"));
    toggle(window, QStringLiteral("Eudora: Already"));
    toggle(window, QStringLiteral("Eudora: Unread"));
    toggle(window, QStringLiteral("Outlook Express: Work"));
    window.bDoInstall->click();
    // Every failure of the apply is gathered into one message.
    QTRY_COMPARE(f.dialogs->shownTexts().size(), 1);

    const QString told = f.dialogs->shownTexts().first();
    QVERIFY2(told.contains(QStringLiteral("The eMail Account: Eudora: Home (Eudora) could not be connected.")), qPrintable(told));
    // The failed uninstall leaves Work connected, so its section is kept.
    QVERIFY(told.contains(QStringLiteral("The eMail Account: Outlook Express: Work (Outlook Express) could not be disconnected.")));
    // Never "LOCALHOST" as the original server.
    QVERIFY(told.contains(QStringLiteral("The eMail Account: Eudora: Already (Eudora) could not be connected.\r\nIt "
                                         "already points at Kestrelvane")));
    // What the adapter raised stands under its account, not apart.
    QVERIFY2(told.startsWith(QStringLiteral("The eMail Account: ")), qPrintable(told));
    // The adapter's exception text follows its account's line and appears once.
    QVERIFY2(told.contains(QStringLiteral("The eMail Account: Eudora: Unread (Eudora) could not be connected.\r\n"
                                          "eudora.ini cannot be read.")),
             qPrintable(told));
    QCOMPARE(told.count(QStringLiteral("eudora.ini cannot be read.")), 1);
    // The list shows what is: no change happened.
    QCOMPARE(marks(window), (QList<bool>{true, false, false, false}));
    // The failed items are not left pending; their marks show the state that is actually in
    // effect.
    QVERIFY(!window.IsPending(0) && !window.IsPending(1) && !window.IsPending(2) && !window.IsPending(3));
    QCOMPARE(window.ItemNotes.value(QStringLiteral("Eudora: Home")), QStringLiteral("failed"));
    // No section was added or removed.
    QCOMPARE(f.accounts(), before);
    window.AccountStore.reset();
}

void TestConfigure::registryChangesAreWrittenAndChecked()
{
    Fixture f;
    TWrenfoldConfigure window({});
    // The window is bound here rather than through start, because row 4's adapters are replaced
    // next.
    f.bind(window);
    // An adapter over the registry: the account is one value.
    const QString key = QStringLiteral("\\Software\\Qualcomm\\Eudora");
    window.Installers[rowEudora].OnFindAccounts = [&window](int row) {
        window.AddAccountItem(QStringLiteral("Eudora: Reg"), row, false);
        return true;
    };
    const QString userReg = f.folder.winePrefix() + QStringLiteral("/user.reg");
    bool otherWriter = true;
    // otherWriter is captured by reference, so clearing it later changes how the second apply
    // behaves.
    window.Installers[rowEudora].OnInstall = [&window, key, &otherWriter, userReg](rAccountVars &a) {
        // The adapter uses the window's registry object, so the window can check the file before
        // anything is written.
        kv::Registry &reg = window.Reg();
        if (!reg.openKey(key))
            return false;
        a.POPHost = reg.readString(QStringLiteral("x"));
        reg.writeString(QStringLiteral("x"), QStringLiteral("LOCALHOST"));
        if (otherWriter) {
            // Something else changes the registry meanwhile.
            QFile file(userReg);
            file.open(QIODevice::Append);
            // The append changes user.reg between the window's read and its write.
            file.write("\n[Software\\\\Qualcomm\\\\Eudora\\\\New] 2\n\"y\"=\"2\"\n");
        }
        return true;
    };
    window.Installers[rowEudora].OnVerify = [&window, key](rAccountVars &) {
        kv::Registry &reg = window.Reg();
        return reg.openKey(key) && reg.readString(QStringLiteral("x")) == QLatin1String("LOCALHOST");
    };
    window.Start(kv::ShowMode::Normal);
    QTRY_VERIFY(window.Activated);

    // Nothing is written over a change made after the registry was read.
    toggle(window, QStringLiteral("Eudora: Reg"));
    window.bDoInstall->click();
    QTRY_COMPARE(f.dialogs->shownTexts().size(), 1);
    const QByteArray changed = readFile(userReg);
    // The original value "1" is still in place: the repointing was never written.
    QVERIFY(changed.contains("[Software\\\\Qualcomm\\\\Eudora] 1\n\"x\"=\"1\"\n"));
    QVERIFY(changed.contains("[Software\\\\Qualcomm\\\\Eudora\\\\New] 2"));
    QVERIFY(f.dialogs->shownTexts().first().contains(QStringLiteral("could not be connected")));
    // The failed install added no section.
    QVERIFY(f.accounts().isEmpty());
    // No backup copy with this suffix is left behind.
    QVERIFY(!QFile::exists(userReg + QStringLiteral(".kvbackup")));

    // Read afresh, the change goes in, checked, and no copy stays behind.
    otherWriter = false;
    // The failure left the item unchecked, so it is checked again for a second apply.
    toggle(window, QStringLiteral("Eudora: Reg"));
    window.bDoInstall->click();
    QTRY_VERIFY(f.accounts().contains("[Eudora: Reg]"));
    QVERIFY(readFile(userReg).contains("[Software\\\\Qualcomm\\\\Eudora] 1\n\"x\"=\"LOCALHOST\"\n"));
    QVERIFY(!QFile::exists(userReg + QStringLiteral(".kvbackup")));
    TWFAccounts store(f.folder.path());
    QVERIFY(store.ReadAccount(QStringLiteral("Eudora: Reg")));
    // The recorded original server is the value read before "LOCALHOST" was written.
    QCOMPARE(store.AccountVars.POPHost, QStringLiteral("1"));
    window.AccountStore.reset();
}

void TestConfigure::manualAccountThroughTheDialog()
{
    Fixture f;
    f.found4 = {QStringLiteral("Eudora: Home")};
    TWrenfoldConfigure window({});
    QVERIFY(f.start(window));
    // A pending mark from before becomes part of the baseline.
    toggle(window, QStringLiteral("Eudora: Home"));
    // This pending change should become the baseline once the dialog has added its account.
    QVERIFY(window.bDoInstall->isEnabled());

    window.bAddManualAcct->click();
    TManualAcct *dialog = nullptr;
    QTRY_VERIFY((dialog = openDialog(window)));
    // No section exists yet, so the first pair, 2500/2501, is offered.
    QCOMPARE(dialog->lNewSMTP->text(), QStringLiteral("2500"));
    QCOMPARE(dialog->lNewPop->text(), QStringLiteral("2501"));
    // The name is trimmed; the list and the section show "My ISP".
    dialog->evAcctName->setText(QStringLiteral("  My ISP "));
    dialog->evSMTPHost->setText(QStringLiteral("smtp.isp.example"));
    dialog->evPopHost->setText(QStringLiteral("pop.isp.example"));
    dialog->evOldPOPPort->setText(QStringLiteral("995"));
    // The security follows the port until it is chosen.
    QCOMPARE(dialog->cbPOPSecurity->currentText(), QStringLiteral("TLS"));
    dialog->evOldSMTPPort->setText(QStringLiteral("587"));
    QCOMPARE(dialog->cbSMTPSecurity->currentText(), QStringLiteral("None"));
    // Index 1 chooses STARTTLS, which is written below as SMTP Security.
    dialog->cbSMTPSecurity->setCurrentIndex(1);
    dialog->evReturnAddr->setText(QStringLiteral("me@isp.example"));
    // For a look at the dialog on a real X screen.
    const QString shots = qEnvironmentVariable("KV_SCREENSHOT_DIR");
    // The screenshot step runs only when a folder is named in the environment and the platform is
    // xcb; it fails the test if the import program fails.
    if (!shots.isEmpty() && QGuiApplication::platformName() == QLatin1String("xcb")) {
        QVERIFY(QTest::qWaitForWindowExposed(dialog));
        QTest::qWait(700);
        QProcess import;
        QVERIFY(kvtest::runProgram(import, QStringLiteral("import"),
                                   {QStringLiteral("-window"), QStringLiteral("root"),
                                    shots + QStringLiteral("/manual-account.png")}));
    }
    // The close box fills the record like DONE.
    dialog->close();
    QTRY_VERIFY(item(window, QStringLiteral("My ISP")));

    // The two security keys follow the standard keys, and the first serial is 1.
    QCOMPARE(f.accounts(), QByteArray("[My ISP]\r\nAccount Name=My ISP\r\nAccount Type=Manual\r\nInstalled=1\r\n"
                                      "OLD SMTP Port=587\r\nOLD POP Host=\r\nOLD POP Port=995\r\nSMTP Port=2500\r\n"
                                      "POP Port=2501\r\nSMTP Host=smtp.isp.example\r\nPOP Host=pop.isp.example\r\n"
                                      "eMail Address=me@isp.example\r\nSerial=1\r\nPOP Security=TLS\r\n"
                                      "SMTP Security=STARTTLS\r\n"));
    // Home is still checked but no longer pending, because the dialog's addition reset the
    // baseline.
    QCOMPARE(marks(window), (QList<bool>{true, true}));
    QVERIFY(!window.bDoInstall->isEnabled());
    QVERIFY(!window.IsPending(0) && !window.IsPending(1));

    // An empty name creates nothing, but its serial stays used.
    window.bAddManualAcct->click();
    QTRY_VERIFY((dialog = openDialog(window)));
    // My ISP now holds 2500/2501, so the next pair offered is 2502.
    QCOMPARE(dialog->lNewSMTP->text(), QStringLiteral("2502"));
    dialog->Button1->click();
    QTRY_VERIFY(!dialog->isVisible());
    QCOMPARE(window.CheckListBox1->count(), 2);
    // The empty-name dialog used serial 2 even though no account was created.
    QCOMPARE(window.AccountStore->MaxSerial, 2);
    window.AccountStore.reset();
}

void TestConfigure::manualAccountNameIsNeverOverwritten()
{
    Fixture f;
    const QByteArray existing = section(QStringLiteral("Work"), "Auto", 2500, 1);
    QVERIFY(f.writeAccounts(existing));
    TWrenfoldConfigure window({});
    QVERIFY(f.start(window));
    window.bAddManualAcct->click();
    TManualAcct *dialog = nullptr;
    QTRY_VERIFY((dialog = openDialog(window)));
    // "work" differs from the existing "Work" only in case, and it is refused.
    dialog->evAcctName->setText(QStringLiteral("work"));
    dialog->Button1->click();
    // Asked for another name, the dialog comes back with what was typed.
    QTRY_COMPARE(f.dialogs->shownTexts().size(), 1);
    QVERIFY(f.dialogs->shownTexts().first().contains(QStringLiteral("exists already")));
    QTRY_VERIFY(dialog->isVisible());
    QCOMPARE(dialog->evAcctName->text(), QStringLiteral("work"));
    QCOMPARE(f.accounts(), existing);
    // Escape steps back from the dialog: no account, and no refusal again.
    QTest::keyClick(dialog, Qt::Key_Escape);
    // The button works again once the dialog's run is over: a new one opens.
    const auto another = [&window](TManualAcct *previous) -> TManualAcct * {
        // Each QTRY retry clicks again; the lambda succeeds once a visible dialog other than the
        // one just closed exists.
        window.bAddManualAcct->click();
        for (TManualAcct *each : window.findChildren<TManualAcct *>())
            if (each != previous && each->isVisible())
                return each;
        return nullptr;
    };
    QTRY_VERIFY((dialog = another(dialog)));
    QCOMPARE(f.dialogs->shownTexts().size(), 1);
    QCOMPARE(f.accounts(), existing);
    // So does Cancel, whatever name was typed.
    dialog->evAcctName->setText(QStringLiteral("work"));
    dialog->bCancel->click();
    QTRY_VERIFY((dialog = another(dialog)));
    QCOMPARE(f.dialogs->shownTexts().size(), 1);
    QCOMPARE(f.accounts(), existing);
    // The cancelled name never reached the list.
    QCOMPARE(item(window, QStringLiteral("work")), nullptr);
    dialog->evAcctName->setText(QStringLiteral("Work 2"));
    dialog->Button1->click();
    QTRY_VERIFY(item(window, QStringLiteral("Work 2")));
    // The new section is appended after the untouched existing one.
    QVERIFY(f.accounts().startsWith(existing));
    QVERIFY(f.accounts().contains("[Work 2]\r\nAccount Name=Work 2\r\nAccount Type=Manual"));
    window.AccountStore.reset();
}

void TestConfigure::exitAsksAboutPendingChanges()
{
    Fixture f;
    f.found4 = {QStringLiteral("Eudora: Home")};
    TWrenfoldConfigure window({});
    f.bind(window);
    // The spy counts runFinished, which marks the end of the run.
    QSignalSpy finished(&window, &TWrenfoldConfigure::runFinished);
    window.Start(kv::ShowMode::Normal);
    QTRY_VERIFY(window.Activated);
    toggle(window, QStringLiteral("Eudora: Home"));
    // The answer is queued by the question's id, before the close asks it.
    f.dialogs->addAnswer(QStringLiteral("ApplyChanges"), 1); // No
    window.Button2->click();
    QTRY_COMPARE(finished.count(), 1);
    QCOMPARE(f.dialogs->shown().first().id, QStringLiteral("ApplyChanges"));
    QCOMPARE(f.dialogs->shown().first().text, QStringLiteral("Do You want to apply the changes you made?"));
    QVERIFY(f.calls.isEmpty());
    QVERIFY(f.accounts().isEmpty());
    // The flag is set even when the run ends without applying anything.
    QVERIFY(kv::NamedFlag::isSet(QString::fromLatin1(kv::events::ConfigReady)));
    // The end of the run released the account store.
    QVERIFY(!window.AccountStore);
}

void TestConfigure::setupRunEndsByItself_data()
{
    QTest::addColumn<QString>("argument");
    QTest::addColumn<bool>("scanFails");
    QTest::newRow("SETUP") << QStringLiteral("SETUP") << false;
    // The SETUP argument is matched in any letter case.
    QTest::newRow("mixed case") << QStringLiteral("sEtUp") << false;
    QTest::newRow("a finder raises") << QStringLiteral("SETUP") << true;
}

void TestConfigure::setupRunEndsByItself()
{
    QFETCH(QString, argument);
    QFETCH(bool, scanFails);
    Fixture f;
    f.found0 = {QStringLiteral("Outlook Express: Changed")};
    QVERIFY(f.writeAccounts(section(QStringLiteral("Outlook Express: Changed"), "Auto", 2502, 2)));
    // The argument list selects the kind of run; here it holds the argument from the row.
    TWrenfoldConfigure window({argument});
    f.bind(window);
    int scans = 0;
    // The finder counts its calls and either raises or adds the Changed account, whose section
    // makes the scan report it.
    window.Installers[rowOutlookExpress].OnFindAccounts = [&](int row) {
        ++scans;
        if (scanFails)
            throw kv::Exception(QStringLiteral("prefs file unreadable"));
        window.AddAccountItem(QStringLiteral("Outlook Express: Changed"), row, false);
        return true;
    };
    QSignalSpy finished(&window, &TWrenfoldConfigure::runFinished);
    // A hidden start: the run must end without any window or question.
    window.Start(kv::ShowMode::Hidden);
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY(!window.isVisible());
    // The finder is asked twice during a SETUP run, in the failing row as well.
    QCOMPARE(scans, 2);
    QVERIFY(kv::NamedFlag::isSet(QString::fromLatin1(kv::events::ConfigReady)));
    // Nothing is asked; what it has to tell is told before the run ends.
    const QStringList told = f.dialogs->shownTexts();
    QVERIFY(!told.isEmpty());
    QVERIFY(told.first().contains(scanFails ? QStringLiteral("prefs file unreadable") : QStringLiteral("has been uninstalled")));
    for (const auto &shown : f.dialogs->shown())
        QCOMPARE(shown.id, QStringLiteral("ConfigureMessage"));
    // Compare the Ports run, which sets this to 1.
    QCOMPARE(window.AutoStartTag, 0);
}

void TestConfigure::portsRunTestsThePortsFirst()
{
    Fixture f;
    kvtest::CentralServerDouble server;
    QVERIFY(server.isListening());
    using Kind = kvtest::CentralServerDouble::Kind;
    // The variable lists the double's four ports and one unused port, in this order.
    qputenv("KESTRELVANE_TEST_CENTRAL_PORTS", QStringLiteral("%1,%2,%3,%4,%5")
                                                  .arg(server.port(Kind::Auth))
                                                  .arg(server.port(Kind::Foreward))
                                                  .arg(server.port(Kind::Verify))
                                                  .arg(server.port(Kind::Trust))
                                                  .arg(kvtest::unusedPort())
                                                  .toUtf8());
    // The guard unsets the variable even when a check returns early.
    auto unset = qScopeGuard([] { qunsetenv("KESTRELVANE_TEST_CENTRAL_PORTS"); });
    TWrenfoldConfigure window({QStringLiteral("Ports")});
    f.bind(window);
    QSignalSpy finished(&window, &TWrenfoldConfigure::runFinished);
    window.Start(kv::ShowMode::Normal);
    TServerComTest *test = nullptr;
    // The port test dialog comes first, before the scan.
    QTRY_VERIFY((test = window.findChild<TServerComTest *>()) && test->isVisible());
    // The account page is under the test; the auto-start box is switched on.
    QCOMPARE(window.PageControl1->currentWidget(), window.TabSheet1);
    QVERIFY(window.cbAutoStart->isChecked());
    QCOMPARE(window.AutoStartTag, 1);
    test->bTestPorts->click();
    QTRY_VERIFY(window.Activated);
    // The test dialog is destroyed, not merely hidden.
    QVERIFY(!window.findChild<TServerComTest *>());
    // Configure writes the flag to the file the client reads it from.
    QVERIFY(f.folder.read(QStringLiteral("KestrelvaneClient.Ini")).contains("[PTEST]\r\nFlag=1"));
    QCOMPARE(f.dialogs->shownTexts(), QStringList{QStringLiteral("Communication OK, Using normal UDP ports 2600-2603")});
    // The run goes on with the list; "ConfigReady" waits for its end.
    QVERIFY(!kv::NamedFlag::isSet(QString::fromLatin1(kv::events::ConfigReady)));
    QCOMPARE(finished.count(), 0);
    window.Button2->click();
    QTRY_COMPARE(finished.count(), 1);
    QVERIFY(kv::NamedFlag::isSet(QString::fromLatin1(kv::events::ConfigReady)));
}

void TestConfigure::viewRawOnlyInCapitals()
{
    Fixture f;
    // Only the exact capitals turn on raw viewing, unlike SETUP.
    TWrenfoldConfigure raw({QStringLiteral("VIEWRAW")});
    QVERIFY(raw.ViewRawMode);
    QVERIFY(!raw.Button1->isHidden());
    TWrenfoldConfigure lower({QStringLiteral("viewraw")});
    QVERIFY(!lower.ViewRawMode);
    QVERIFY(lower.Button1->isHidden());
}

void TestConfigure::bracketsInNames()
{
    Fixture f;
    // Names the mail program allows; an older Configure saved the first one
    // as it came, and its section line ends at the first ']'.
    const QString oldName = QStringLiteral("Outlook Express: Work [old]");
    const QString oldClean = QStringLiteral("Outlook Express: Work _old_");
    const QString newClean = QStringLiteral("Outlook Express: New_one");
    // The second name is listed with '_' in place of ']', just as the first has '_' in place of
    // its brackets.
    f.found0 = {oldName, QStringLiteral("Outlook Express: New]one")};
    // The fake program is keyed by the clean name, because that is the name the adapters receive.
    f.programs[oldClean] = {QStringLiteral("LOCALHOST"), 2501};
    // The old section is written under the raw bracketed name.
    QVERIFY(f.writeAccounts(section(oldName, "Auto", 2500, 1)));
    TWrenfoldConfigure window({});
    QVERIFY(f.start(window));
    QCOMPARE(itemTexts(window), (QStringList{oldClean, newClean}));
    // The old record is found under the clean name, still connected.
    QCOMPARE(marks(window), (QList<bool>{true, false}));
    QVERIFY2(f.dialogs->shownTexts().isEmpty(), qPrintable(f.dialogs->shownTexts().join('\n')));
    TWFAccounts store(f.folder.path());
    // The record has been rewritten under the clean name.
    QCOMPARE(store.readSections(), QStringList{oldClean});

    toggle(window, newClean);
    window.bDoInstall->click();
    QTRY_COMPARE(marks(window), (QList<bool>{true, true}));
    // The new account is stored under its clean name as well.
    QCOMPARE(store.readSections(), (QStringList{oldClean, newClean}));
    // Both can be disconnected again.
    toggle(window, oldClean);
    toggle(window, newClean);
    window.bDoInstall->click();
    QTRY_COMPARE(marks(window), (QList<bool>{false, false}));
    QVERIFY2(f.dialogs->shownTexts().isEmpty(), qPrintable(f.dialogs->shownTexts().join('\n')));
    // Both sections are gone after disconnecting.
    QCOMPARE(store.readSections(), QStringList());
    // The uninstall restored the server from the section's POP Host.
    QCOMPARE(f.programs[oldClean].server, QStringLiteral("pop.example.org"));
    window.AccountStore.reset();
}

// Thunderbird's prefs.js that cannot be read is told after the scan like
// every other trouble of the scan: as a warning.
void TestConfigure::unreadablePrefsIsAWarning()
{
    Fixture f;
    const QString thunderbird = f.folder.userHome() + QStringLiteral("/.thunderbird");
    QFile ini(thunderbird + QStringLiteral("/profiles.ini"));
    // mkpath makes prefs.js a directory, so it cannot be read as a file.
    QVERIFY(QDir().mkpath(thunderbird + QStringLiteral("/abcd.default-release/prefs.js")));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    // The profile path is relative to the profiles folder and points at the folder that holds
    // prefs.js.
    ini.write("[Profile0]\nName=default-release\nIsRelative=1\nPath=abcd.default-release\n\n"
              "[Install4F96D1932A9F858E]\nDefault=abcd.default-release\nLocked=1\n");
    ini.close();
    TWrenfoldConfigure window({});
    f.bind(window);
    // The real adapter for that row is bound over the fakes.
    BindThunderbirdAdapter(window.Installers, window);
    window.Start(kv::ShowMode::Normal);
    QTRY_VERIFY(window.Activated);
    // Exactly one message, shown after the scan.
    QTRY_COMPARE(f.dialogs->shown().size(), 1);
    const kv::ScriptedDialogs::Shown &shown = f.dialogs->shown().first();
    QVERIFY2(shown.text.contains(QStringLiteral("prefs.js cannot be read")), qPrintable(shown.text));
    QCOMPARE(shown.icon, kv::Question::Icon::Warning);
    window.AccountStore.reset();
}

// QTEST_MAIN provides the application object that the widgets need.
QTEST_MAIN(TestConfigure)
#include "tst_configure.moc"
