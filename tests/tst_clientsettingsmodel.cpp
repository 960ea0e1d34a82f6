// The client's settings as values, with no window: KestrelvaneClient.Ini's
// defaults, its keys and texts on a round trip, and the port test's flag,
// which the client reads but never writes.
#include "BuildConfig.h"
#include "ClientSettingsModel.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

// Returns the file's whole contents, or an empty array when the file cannot be opened, so a
// missing file simply fails the comparison that follows.
QByteArray readAll(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// True only when the file opened for writing and every byte was written; a short write counts as a
// failure.
bool writeAll(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(bytes) == bytes.size();
}

} // namespace

// Each file-based slot works in its own QTemporaryDir, which is removed when the slot ends, so no
// slot sees another's file; derivedValues uses a default-constructed value and touches no file.
class TestClientSettingsModel : public QObject
{
    Q_OBJECT
private slots:
    void missingFileGivesDefaultsAndSavesEveryKey();
    void changedFileRoundTripsAndKeepsPortTest();
    void itemsBeyondTheirGroups();
    void derivedValues_data();
    void derivedValues();
};

// The path points into an empty temporary folder, so Load must fall back to defaults for every key
// rather than fail.
void TestClientSettingsModel::missingFileGivesDefaultsAndSavesEveryKey()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("KestrelvaneClient.Ini"));
    const TClientSettings settings = TClientSettings::Load(path);
    // The default host is the build's configured name, taken from BuildConfig.h rather than
    // written out here.
    QCOMPARE(settings.CentralHost(), QString::fromLatin1(kv::build::CentralHost));
    QCOMPARE(settings.MsgHandling, mhHoldBad);
    QCOMPARE(settings.ResponseMsgs, rmChallenge);
    QCOMPARE(settings.HoldDays(), 3);
    QVERIFY(settings.AppendToOutgoing);
    QVERIFY(!settings.PortTestPassed);
    QString error;
    // On failure Save fills the error text, and QVERIFY2 prints it with the failed check.
    QVERIFY2(settings.Save(path, &error), qPrintable(error));
    // A byte-exact comparison: it pins the order of the two groups and of their keys, each key's
    // name exactly as the file uses it, CRLF line ends, and no [PTEST] group while the flag is
    // clear.
    QCOMPARE(readAll(path),
             "[SERVER]\r\nHost=" + QByteArray(kv::build::CentralHost)
                 + "\r\nAuthPort=2600\r\nForewardPort=2601\r\nVerify Port=2602\r\nTrust Port=2603\r\n\r\n"
                   "[LOCAL]\r\nUserChoices=0\r\nMsg Handling=1\r\nAppendToOutgoing=1\r\nResponse Messages=2\r\n"
                   "Holdtime=3\r\nAddHeader=0\r\nNoDeleteBounce=0\r\nRecruitment Message File=recruit-1.txt\r\n"
                   "RecruitMsgType=1\r\nCurrent Skin=Desert\r\n");
}

void TestClientSettingsModel::changedFileRoundTripsAndKeepsPortTest()
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("KestrelvaneClient.Ini"));
    // Every key holds a value other than its default, so a key that Load ignored or Save dropped
    // would show up in one of the checks below or in the final byte comparison.
    const QByteArray file = "[SERVER]\r\nHost=central.example.net\r\nAuthPort=80\r\nForewardPort=81\r\n"
                            "Verify Port=82\r\nTrust Port=83\r\n\r\n"
                            "[LOCAL]\r\nUserChoices=3\r\nMsg Handling=4\r\nAppendToOutgoing=0\r\n"
                            "Response Messages=1\r\nHoldtime=12\r\nAddHeader=1\r\nNoDeleteBounce=1\r\n"
                            "Recruitment Message File=my recruit.txt\r\nRecruitMsgType=0\r\nCurrent Skin=Night\r\n\r\n"
                            "[PTEST]\r\nFlag=1\r\n";
    QVERIFY(writeAll(path, file));
    TClientSettings settings = TClientSettings::Load(path);
    QCOMPARE(settings.CentralHost(), QStringLiteral("central.example.net"));
    // Both sides are wrapped in QList so all four ports are compared in one check and shown
    // together when it fails.
    QCOMPARE((QList<int>{settings.AuthPort, settings.ForwardPort, settings.VerifyPort, settings.TrustPort}),
             (QList<int>{80, 81, 82, 83}));
    // UserChoices=3 is ucBypass, the last user choice: itemsBeyondTheirGroups saves a clamped 7
    // back as 3.
    QCOMPARE(settings.UserChoices, ucBypass);
    QVERIFY(settings.Bypass());
    QVERIFY(!settings.AppendToOutgoing);
    QCOMPARE(settings.ResponseMsgs, rmRecruitment);
    QCOMPARE(settings.HoldDays(), 12);
    QVERIFY(settings.AddHeader && settings.NoDeleteBounce);
    // The space inside the value survives the load, and the final byte comparison shows it
    // survives the save as well.
    QCOMPARE(settings.RecruitFile, QStringLiteral("my recruit.txt"));
    QCOMPARE(settings.RecruitMsgType, 0);
    QCOMPARE(settings.Skin, QStringLiteral("Night"));
    // Flag=1 under [PTEST] sets the flag on load.
    QVERIFY(settings.PortTestPassed);
    // Saved unchanged, the file stays as it was, the flag included; a
    // cleared flag is not written, since it belongs to Configure.
    settings.PortTestPassed = false;
    QString error;
    QVERIFY2(settings.Save(path, &error), qPrintable(error));
    QCOMPARE(readAll(path), file);
}

void TestClientSettingsModel::itemsBeyondTheirGroups()
{
    // As the pages' groups take a number: beyond the last item the last
    // one, below the first none.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("KestrelvaneClient.Ini"));
    // Each number lies outside its group: UserChoices 7 is above the last item, Msg Handling -4 is
    // below the first, and Response Messages 3 is one past rmChallenge, which saves as 2.
    QVERIFY(writeAll(path, "[LOCAL]\r\nUserChoices=7\r\nMsg Handling=-4\r\nResponse Messages=3\r\n"));
    TClientSettings settings = TClientSettings::Load(path);
    QCOMPARE(settings.UserChoices, ucBypass);
    // mhNone is the value that saves as -1, so every number below the first item maps to "none".
    QCOMPARE(settings.MsgHandling, mhNone);
    QCOMPARE(settings.ResponseMsgs, rmChallenge);
    // ucBypass with mhNone gives vmAll, as in the "none under Bypass" row of derivedValues.
    QCOMPARE(settings.ViewMode(), vmAll);
    QString error;
    QVERIFY2(settings.Save(path, &error), qPrintable(error));
    // Save keeps the file's own layout. This file opened with [LOCAL], so the saved file still
    // does, with the clamped values (3, -1, 2) written where the read ones stood.
    QVERIFY(readAll(path).startsWith("[LOCAL]\r\nUserChoices=3\r\nMsg Handling=-1\r\nResponse Messages=2\r\n"));
}

// The enums travel as int, so the test data needs no extra meta type; derivedValues casts them
// back to their enum types.
void TestClientSettingsModel::derivedValues_data()
{
    QTest::addColumn<int>("userChoice");
    QTest::addColumn<int>("msgHandling");
    QTest::addColumn<int>("viewMode");
    QTest::addColumn<bool>("preview");
    // With no item the view is the one the choice's item gives.
    QTest::newRow("none") << int(ucNone) << int(mhNone) << int(vmAccepted) << false;
    QTest::newRow("none under Full") << int(ucFull) << int(mhNone) << int(vmAccepted) << false;
    QTest::newRow("none under Bypass") << int(ucBypass) << int(mhNone) << int(vmAll) << false;
    // In this table only mhDeleteBad and mhHoldBad make a preview available.
    QTest::newRow("delete bad") << int(ucBypass) << int(mhDeleteBad) << int(vmAccepted) << true;
    QTest::newRow("hold bad") << int(ucFull) << int(mhHoldBad) << int(vmAccepted) << true;
    // Only mhShowBad leads to the held view.
    QTest::newRow("show bad") << int(ucFull) << int(mhShowBad) << int(vmHeld) << false;
    QTest::newRow("mark all") << int(ucFull) << int(mhShowAll) << int(vmAll) << false;
    QTest::newRow("bypass") << int(ucFull) << int(mhBypass) << int(vmAll) << false;
}

void TestClientSettingsModel::derivedValues()
{
    QFETCH(int, userChoice);
    QFETCH(int, msgHandling);
    QFETCH(int, viewMode);
    QFETCH(bool, preview);
    // The settings are default-constructed and no file is involved; each row sets just the choice
    // and the handling before reading the derived values.
    TClientSettings settings;
    settings.UserChoices = TUserChoice(userChoice);
    settings.MsgHandling = TMsgHandling(msgHandling);
    QCOMPARE(settings.ViewMode(), TViewMode(viewMode));
    QCOMPARE(settings.PreviewAvailable(), preview);
    QCOMPARE(settings.Bypass(), msgHandling == mhBypass);
    // A bad hold time must not expire all held mail at once.
    settings.Holdtime = msgHandling;
    // The handling value doubles as a hold time, so the rows also cover values below 1. For
    // example, mhNone (which saves as -1) gives HoldDays 1, while mhHoldBad (which saves as 1)
    // keeps 1.
    QCOMPARE(settings.HoldDays(), std::max(msgHandling, 1));
    // The host as typed is saved; the requests go to it trimmed.
    settings.CentralHostText = QStringLiteral(" central.example.net ");
    QCOMPARE(settings.CentralHost(), QStringLiteral("central.example.net"));
}

// Runs under a core application with no GUI, because this test creates no widgets.
QTEST_GUILESS_MAIN(TestClientSettingsModel)
#include "tst_clientsettingsmodel.moc"
