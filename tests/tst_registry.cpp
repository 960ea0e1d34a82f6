// The Windows mail programs' registry over a Wine prefix's files: typed
// values, keys, round trips that keep every other line, refusals.
#include "Registry.h"
#include "WineServer.h"

#include <QDir>
#include <QFile>
#include <QLocalServer>
#include <QTemporaryDir>
#include <QTest>

#include <cstring>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <memory>

using kv::RegDataType;
using kv::Registry;
using kv::RegRoot;
using kv::WinePrefix;

namespace {

const QByteArray UserReg = "WINE REGISTRY Version 2\n"
                           ";; All keys relative to \\\\User\\\\S-1-5-21-0-0-0-1000\n"
                           "\n"
                           "#arch=win32\n"
                           "\n"
                           "[Software\\\\Microsoft\\\\Internet Account Manager\\\\Accounts\\\\00000001] 1700000000\n"
                           "#time=1da0000000000000\n"
                           "\"Account Name\"=\"Work \\\"mail\\\" \\\\ caf\\x00e9\"\n"
                           "\"POP3 Port\"=dword:0000006e\n"
                           "\"POP3 Server\"=hex:70,00,6f,00,70,00,2e,00,65,00,78,00,61,00,6d,00,70,00,6c,00,\\\n"
                           "  65,00,2e,00,6f,00,72,00,67,00,00,00\n"
                           "\"SMTP Server\"=\"smtp.example.org\"\n"
                           "  ; a comment someone left\n"
                           "\n"
                           "[Software\\\\Microsoft\\\\Internet Account Manager\\\\Accounts\\\\00000002] 1700000000\n"
                           "#time=1da0000000000000\n"
                           "\"Account Name\"=\"Home\"\n"
                           "\"Path\"=str(2):\"%USERPROFILE%\\\\mail\"\n"
                           "@=\"default text\"\n"
                           "\n"
                           "[Software\\\\Qualcomm\\\\Eudora\\\\CommandLine] 1700000000\n"
                           "\"Current\"=\"C:\\\\Program Files\\\\Eudora\\\\Eudora.exe C:\\\\Eudora\"\n";

struct Prefix
{
    QTemporaryDir dir;
    WinePrefix prefix{dir.path()};
    QString user() const { return prefix.userRegistryFile(); }
    bool write(const QByteArray &text) const
    {
        QFile file(user());
        return file.open(QIODevice::WriteOnly) && file.write(text) == text.size();
    }
    QByteArray read(const QString &name) const
    {
        QFile file(name);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
    }
};

// A socket file nobody listens on: what a server shows from the moment it
// stops taking connections until it has saved the registry and ended.
bool refusingSocket(const QString &folder)
{
    const QByteArray path = QFile::encodeName(folder + QStringLiteral("/socket"));
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (size_t(path.size()) >= sizeof(address.sun_path))
        return false;
    memcpy(address.sun_path, path.constData(), size_t(path.size()));
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    const bool bound = fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof(address)) == 0;
    ::close(fd);
    return bound;
}

} // namespace

class TestRegistry : public QObject
{
    Q_OBJECT
private slots:
    void readsTypedValues();
    void enumeratesKeys();
    void missingKeysAndValues();
    void roundTripKeepsEveryOtherLine();
    void writesNewValuesAndKeysInWinesFormat();
    void refusesDamagedFiles_data();
    void refusesDamagedFiles();
    void seesWineServerWhereverItIs_data();
    void seesWineServerWhereverItIs();
    void refusesWhileWineRuns();
    void refusesFileChangedOnDisk();
    void backupsRestoreTheOriginal();
    void mapsDriveLetters();
};

void TestRegistry::readsTypedValues()
{
    Prefix p;
    QVERIFY(p.write(UserReg));
    Registry reg(p.prefix);
    reg.setRootKey(RegRoot::CurrentUser);
    QVERIFY(reg.openKey(QStringLiteral("\\Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001")));
    QCOMPARE(reg.readString(QStringLiteral("account name")), QString::fromUtf8("Work \"mail\" \\ café"));
    QCOMPARE(reg.getDataType(QStringLiteral("POP3 Port")), RegDataType::DWord);
    QCOMPARE(reg.readInteger(QStringLiteral("POP3 Port")), 110);
    QCOMPARE(reg.getDataType(QStringLiteral("POP3 Server")), RegDataType::Binary);
    const QByteArray binary = reg.readBinaryData(QStringLiteral("POP3 Server"));
    QCOMPARE(binary.size(), 32);
    QCOMPARE(binary.at(0), 'p');
    QCOMPARE(reg.getDataSize(QStringLiteral("SMTP Server")), 34); // UTF-16 with its zero
    QVERIFY_THROWS_EXCEPTION(kv::ERegistryException, reg.readInteger(QStringLiteral("SMTP Server")));

    QVERIFY(reg.openKey(QStringLiteral("..\\00000002")) == false); // no ".." in registry paths
    QVERIFY(reg.openKey(QStringLiteral("\\software\\microsoft\\internet account manager\\accounts\\00000002")));
    QCOMPARE(reg.getDataType(QStringLiteral("Path")), RegDataType::ExpandString);
    QCOMPARE(reg.readString(QStringLiteral("Path")), QStringLiteral("%USERPROFILE%\\mail"));
    QCOMPARE(reg.readString(QString()), QStringLiteral("default text"));
    QCOMPARE(reg.getValueNames(), (QStringList{QStringLiteral("Account Name"), QStringLiteral("Path"), QString()}));
}

void TestRegistry::enumeratesKeys()
{
    Prefix p;
    QVERIFY(p.write(UserReg));
    Registry reg(p.prefix);
    // Keys without values of their own exist through their sub-keys.
    QVERIFY(reg.openKey(QStringLiteral("\\Software")));
    QCOMPARE(reg.getKeyNames(), (QStringList{QStringLiteral("Microsoft"), QStringLiteral("Qualcomm")}));
    QVERIFY(reg.openKey(QStringLiteral("Microsoft\\Internet Account Manager\\Accounts")));
    QCOMPARE(reg.currentPath(), QStringLiteral("Software\\Microsoft\\Internet Account Manager\\Accounts"));
    QCOMPARE(reg.getKeyNames(), (QStringList{QStringLiteral("00000001"), QStringLiteral("00000002")}));
    QVERIFY(reg.keyExists(QStringLiteral("\\SOFTWARE\\QUALCOMM\\EUDORA")));
    QVERIFY(!reg.keyExists(QStringLiteral("\\Software\\Qualcomm\\Eud")));
    QVERIFY(reg.hasSubKeys());
}

void TestRegistry::missingKeysAndValues()
{
    Prefix p;
    Registry none(p.prefix);
    // No registry at all: no key opens, nothing is written.
    QVERIFY(!none.openKey(QStringLiteral("\\Software")));
    QVERIFY(none.getKeyNames().isEmpty());
    QVERIFY_THROWS_EXCEPTION(kv::ERegistryException, none.writeString(QStringLiteral("x"), QStringLiteral("y")));
    QVERIFY(none.flush());
    QVERIFY(!QFile::exists(p.user()));

    QVERIFY(p.write(UserReg));
    Registry reg(p.prefix);
    QVERIFY(!reg.openKey(QStringLiteral("\\Software\\Netscape")));
    QVERIFY(reg.openKey(QStringLiteral("\\Software\\Qualcomm\\Eudora\\CommandLine")));
    QVERIFY(!reg.valueExists(QStringLiteral("Missing")));
    QCOMPARE(reg.readString(QStringLiteral("Missing")), QString());
    QCOMPARE(reg.getDataSize(QStringLiteral("Missing")), -1);
    QVERIFY_THROWS_EXCEPTION(kv::ERegistryException, reg.readInteger(QStringLiteral("Missing")));
    QVERIFY(!reg.deleteValue(QStringLiteral("Missing")));
    QVERIFY(!reg.isModified());
    // The machine's file is another hive, missing here.
    reg.setRootKey(RegRoot::LocalMachine);
    QVERIFY(!reg.openKey(QStringLiteral("\\Software")));
}

void TestRegistry::roundTripKeepsEveryOtherLine()
{
    Prefix p;
    QVERIFY(p.write(UserReg));
    {
        Registry reg(p.prefix);
        QVERIFY(reg.openKey(QStringLiteral("\\Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001")));
        // Rewriting a value with what it holds changes nothing.
        reg.writeInteger(QStringLiteral("POP3 Port"), 110);
        reg.writeString(QStringLiteral("SMTP Server"), QStringLiteral("smtp.example.org"));
        QVERIFY(!reg.isModified());
        reg.writeInteger(QStringLiteral("pop3 port"), 2501);
        reg.writeString(QStringLiteral("SMTP Server"), QStringLiteral("LOCALHOST"));
        QVERIFY(reg.flush());
        reg.dropBackups();
    }
    QByteArray expected = UserReg;
    expected.replace("\"POP3 Port\"=dword:0000006e", "\"POP3 Port\"=dword:000009c5");
    expected.replace("\"SMTP Server\"=\"smtp.example.org\"", "\"SMTP Server\"=\"LOCALHOST\"");
    QCOMPARE(p.read(p.user()), expected);
    {
        Registry reg(p.prefix);
        QVERIFY(reg.openKey(QStringLiteral("\\Software\\Microsoft\\Internet Account Manager\\Accounts\\00000001")));
        reg.writeInteger(QStringLiteral("POP3 Port"), 110);
        reg.writeString(QStringLiteral("SMTP Server"), QStringLiteral("smtp.example.org"));
        QVERIFY(reg.flush());
        reg.dropBackups();
    }
    QCOMPARE(p.read(p.user()), UserReg);

    // Windows line ends stay Windows line ends.
    QByteArray crlf = UserReg;
    crlf.replace("\n", "\r\n");
    QVERIFY(p.write(crlf));
    Registry reg(p.prefix);
    QVERIFY(reg.openKey(QStringLiteral("\\Software\\Qualcomm\\Eudora\\CommandLine")));
    reg.deleteValue(QStringLiteral("Current"));
    QVERIFY(reg.flush());
    QCOMPARE(p.read(p.user()), crlf.left(crlf.lastIndexOf("\"Current\"")));

    // A stray CR at the end of one line of an LF file is that line's text:
    // the other lines keep their LF, write after write.
    QByteArray stray = UserReg;
    stray.replace("  ; a comment someone left\n", "  ; a comment someone left\r\n");
    QVERIFY(p.write(stray));
    for (const char *path : {"\\Software\\Qualcomm\\Eudora\\CommandLine", "\\Software\\Qualcomm\\Eudora\\Other"}) {
        Registry again(p.prefix);
        QVERIFY(again.openKey(QString::fromLatin1(path), true));
        again.writeString(QStringLiteral("Added"), QStringLiteral("x"));
        QVERIFY(again.flush());
        again.dropBackups();
    }
    const QByteArray written = p.read(p.user());
    QVERIFY2(written.startsWith(stray.left(stray.lastIndexOf("\"Current\""))), written.constData());
    QCOMPARE(written.count("\r\n"), 1);
}

void TestRegistry::writesNewValuesAndKeysInWinesFormat()
{
    Prefix p;
    QVERIFY(p.write(UserReg));
    QByteArray longData;
    for (int i = 0; i < 40; ++i)
        longData.append(char(i * 7));
    {
        Registry reg(p.prefix);
        QVERIFY(reg.openKey(QStringLiteral("\\Software\\Microsoft\\Internet Account Manager\\Accounts\\00000002")));
        reg.writeBinaryData(QStringLiteral("Blob"), longData);
        reg.writeString(QStringLiteral("Odd \"name\""), QString::fromUtf8("tab\there é1"));
        QVERIFY(!reg.openKey(QStringLiteral("\\Software\\Kestrelvane\\Test")));
        QVERIFY(reg.openKey(QStringLiteral("\\Software\\Kestrelvane\\Test"), true));
        reg.writeInteger(QStringLiteral("Count"), -1);
        QVERIFY(reg.flush());
        reg.dropBackups();
    }
    const QByteArray text = p.read(p.user());
    QVERIFY(text.startsWith(UserReg.left(UserReg.indexOf("@=\"default text\"\n"))));
    // Wine's own layout: a long binary value goes on in indented lines.
    QVERIFY(text.contains("\"Blob\"=hex:00,07,0e,15,1c,23,2a,31,38,3f,46,4d,54,5b,62,69,70,77,7e,85,8c,93,\\\n  9a,"));
    QVERIFY(text.contains("\"Odd \\\"name\\\"\"=\"tab\\there \\x00e91\"\n"));
    QVERIFY(text.contains("\n\n[Software\\\\Kestrelvane\\\\Test] "));
    QVERIFY(text.contains("\"Count\"=dword:ffffffff\n"));

    Registry again(p.prefix);
    QVERIFY(again.openKey(QStringLiteral("\\Software\\Microsoft\\Internet Account Manager\\Accounts\\00000002")));
    QCOMPARE(again.readBinaryData(QStringLiteral("blob")), longData);
    QCOMPARE(again.readString(QStringLiteral("Odd \"name\"")), QString::fromUtf8("tab\there é1"));
    QCOMPARE(again.readString(QString()), QStringLiteral("default text"));
    QVERIFY(again.openKey(QStringLiteral("\\Software\\Kestrelvane\\Test")));
    QCOMPARE(again.readInteger(QStringLiteral("Count")), -1);
    QVERIFY(again.deleteKey(QStringLiteral("\\Software\\Kestrelvane")));
    QVERIFY(!again.keyExists(QStringLiteral("\\Software\\Kestrelvane\\Test")));
}

void TestRegistry::refusesDamagedFiles_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::newRow("not a registry") << QByteArray("REGEDIT4\n[Software]\n");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("unclosed key") << QByteArray("WINE REGISTRY Version 2\n[Software\\\\X 1\n\"a\"=\"b\"\n");
    QTest::newRow("unclosed string") << QByteArray("WINE REGISTRY Version 2\n[Software] 1\n\"a\"=\"b\n");
    QTest::newRow("junk line") << QByteArray("WINE REGISTRY Version 2\n[Software] 1\nthis is no value\n");
    QTest::newRow("bad dword") << QByteArray("WINE REGISTRY Version 2\n[Software] 1\n\"a\"=dword:xyz\n");
    QTest::newRow("bad hex") << QByteArray("WINE REGISTRY Version 2\n[Software] 1\n\"a\"=hex:01,zz\n");
    QTest::newRow("hex cut off") << QByteArray("WINE REGISTRY Version 2\n[Software] 1\n\"a\"=hex:01,\\\n");
}

void TestRegistry::refusesDamagedFiles()
{
    QFETCH(QByteArray, text);
    Prefix p;
    QVERIFY(p.write(text));
    Registry reg(p.prefix);
    QVERIFY(!reg.openKey(QStringLiteral("\\Software")));
    QVERIFY(!reg.lastError().isEmpty());
    QVERIFY(reg.getKeyNames().isEmpty());
    QVERIFY_THROWS_EXCEPTION(kv::ERegistryException, reg.writeString(QStringLiteral("a"), QStringLiteral("c")));
    QVERIFY(reg.flush());
    QCOMPARE(p.read(p.user()), text);
    QVERIFY(!QFile::exists(p.user() + QStringLiteral(".kvbackup")));
}

void TestRegistry::seesWineServerWhereverItIs_data()
{
    QTest::addColumn<QString>("where");
    QTest::addColumn<QString>("server");
    QTest::addColumn<bool>("running");
    QTest::newRow("Wine's folder, taking connections") << "wine" << "listening" << true;
    QTest::newRow("Wine's folder, ending") << "wine" << "locked refusing" << true;
    QTest::newRow("Debian's folder in TMPDIR") << "debian TMPDIR" << "locked listening" << true;
    QTest::newRow("Debian's folder in TMPDIR, ending") << "debian TMPDIR" << "locked refusing" << true;
    QTest::newRow("Debian's folder in /tmp") << "debian /tmp" << "locked refusing" << true;
    QTest::newRow("a killed server's leftovers") << "debian TMPDIR" << "free refusing" << false;
    QTest::newRow("an ended server's folder") << "debian TMPDIR" << "free" << false;
    QTest::newRow("Debian's folder of a name that climbs") << "debian climbing" << "locked refusing" << false;
    QTest::newRow("a folder of another user") << "debian TMPDIR" << "locked refusing other" << false;
}

// Debian's Wine keeps its server's folder under a random name, which the
// prefix's "wineserver" file records, in TMPDIR or /tmp; upstream Wine in
// /tmp/.wine-<uid>. The server refuses connections for a while before it
// saves the registry and ends, but holds its lock until then.
void TestRegistry::seesWineServerWhereverItIs()
{
    QFETCH(QString, where);
    QFETCH(QString, server);
    QFETCH(bool, running);
    Prefix p;
    QTemporaryDir tmp;
    const QByteArray oldTmp = qgetenv("TMPDIR");
    auto restore = qScopeGuard([&] { qputenv("TMPDIR", oldTmp); });
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    const QString name = QStringLiteral("wine-kv%1").arg(::getpid());
    QFile record(p.dir.filePath(QStringLiteral("wineserver")));
    QVERIFY(record.open(QIODevice::WriteOnly));
    record.write(where == QLatin1String("debian climbing") ? "../" + QFile::encodeName(name) : QFile::encodeName(name));
    record.close();
    QVERIFY(!p.prefix.serverRunning());

    const QString leaf = p.prefix.serverFolders().first().section(QLatin1Char('/'), -1);
    QString folder = p.prefix.serverFolders().first();
    if (where == QLatin1String("debian TMPDIR"))
        folder = tmp.path() + QLatin1Char('/') + name + QLatin1Char('/') + leaf;
    else if (where == QLatin1String("debian /tmp"))
        folder = QStringLiteral("/tmp/") + name + QLatin1Char('/') + leaf;
    else if (where == QLatin1String("debian climbing"))
        folder = tmp.path() + QStringLiteral("/../") + name + QLatin1Char('/') + leaf;
    if (where == QLatin1String("debian /tmp"))
        qputenv("TMPDIR", "");
    QVERIFY(QDir().mkpath(folder));
    const QString top = QDir::cleanPath(folder + QStringLiteral("/.."));
    auto cleanup = qScopeGuard([&] {
        if (top != QStringLiteral("/tmp/.wine-%1").arg(::getuid()))
            QDir(top).removeRecursively();
        else
            QDir(folder).removeRecursively();
    });

    std::unique_ptr<kvtest::FakeWineServer> lock;
    if (server.startsWith(QLatin1String("locked"))) {
        lock = std::make_unique<kvtest::FakeWineServer>(folder);
        QVERIFY(lock->started());
    } else if (server.startsWith(QLatin1String("free"))) {
        QFile file(folder + QStringLiteral("/lock"));
        QVERIFY(file.open(QIODevice::WriteOnly));
    }
    if (server.endsWith(QLatin1String(" other"))) {
        server.chop(6);
        if (::geteuid() != 0)
            QSKIP("Only root can give the folder to another user.");
        QVERIFY(::chown(QFile::encodeName(folder).constData(), 65534, 65534) == 0);
    }
    QLocalServer listener;
    if (server.endsWith(QLatin1String("listening")))
        QVERIFY(listener.listen(folder + QStringLiteral("/socket")));
    else if (server.endsWith(QLatin1String("refusing")))
        QVERIFY(refusingSocket(folder));
    QCOMPARE(p.prefix.serverRunning(), running);
    if (lock) {
        // Ended: the server's last act is to let go of the lock.
        QFile::remove(folder + QStringLiteral("/socket"));
        lock->end();
        QVERIFY(!p.prefix.serverRunning());
    }
}

void TestRegistry::refusesWhileWineRuns()
{
    Prefix p;
    QVERIFY(p.write(UserReg));
    Registry reg(p.prefix);
    QVERIFY(reg.openKey(QStringLiteral("\\Software\\Qualcomm\\Eudora\\CommandLine")));
    reg.writeString(QStringLiteral("Current"), QStringLiteral("changed"));

    // A Wine server of this prefix answers on its socket.
    const QString folder = p.prefix.serverFolders().value(0);
    QVERIFY(!folder.isEmpty());
    QVERIFY(QDir().mkpath(folder));
    auto cleanup = qScopeGuard([&] { QDir(folder).removeRecursively(); });
    QVERIFY(!p.prefix.serverRunning());
    {
        QLocalServer server;
        QVERIFY(server.listen(folder + QStringLiteral("/socket")));
        QVERIFY(p.prefix.serverRunning());
        QVERIFY(!reg.flush());
        QVERIFY(reg.lastError().contains(QStringLiteral("Wine is running")));
        QCOMPARE(p.read(p.user()), UserReg);
        QVERIFY(reg.isModified());
    }
    // A socket left by a server that ended does not count.
    QVERIFY(!p.prefix.serverRunning());
    QVERIFY(reg.flush());
    QVERIFY(p.read(p.user()).contains("\"Current\"=\"changed\""));
}

void TestRegistry::refusesFileChangedOnDisk()
{
    Prefix p;
    QVERIFY(p.write(UserReg));
    Registry reg(p.prefix);
    QVERIFY(reg.openKey(QStringLiteral("\\Software\\Qualcomm\\Eudora\\CommandLine")));
    reg.writeString(QStringLiteral("Current"), QStringLiteral("changed"));
    const QByteArray newer = UserReg + "\n[Software\\\\Wine] 1\n";
    QVERIFY(p.write(newer));
    QVERIFY(!reg.flush());
    QCOMPARE(p.read(p.user()), newer);
}

void TestRegistry::backupsRestoreTheOriginal()
{
    Prefix p;
    QVERIFY(p.write(UserReg));
    Registry reg(p.prefix);
    QVERIFY(reg.openKey(QStringLiteral("\\Software\\Qualcomm\\Eudora\\CommandLine")));
    reg.writeString(QStringLiteral("Current"), QStringLiteral("changed"));
    QVERIFY(reg.flush());
    const QString backup = p.user() + QStringLiteral(".kvbackup");
    QCOMPARE(p.read(backup), UserReg);
    QVERIFY(reg.restoreBackups());
    QCOMPARE(p.read(p.user()), UserReg);
    QVERIFY(!QFile::exists(backup));
    // The restored file is read again.
    QVERIFY(reg.openKey(QStringLiteral("\\Software\\Qualcomm\\Eudora\\CommandLine")));
    QCOMPARE(reg.readString(QStringLiteral("Current")), QStringLiteral("C:\\Program Files\\Eudora\\Eudora.exe C:\\Eudora"));
}

void TestRegistry::mapsDriveLetters()
{
    Prefix p;
    const QString root = p.dir.path();
    QVERIFY(QDir().mkpath(root + QStringLiteral("/drive_c/Program Files/Eudora")));
    QVERIFY(QDir().mkpath(root + QStringLiteral("/dosdevices")));
    QVERIFY(QFile::link(QStringLiteral("../drive_c"), root + QStringLiteral("/dosdevices/c:")));
    QVERIFY(QFile::link(QStringLiteral("/"), root + QStringLiteral("/dosdevices/z:")));
    QFile ini(root + QStringLiteral("/drive_c/Program Files/Eudora/eudora.ini"));
    QVERIFY(ini.open(QIODevice::WriteOnly));
    ini.close();

    const QString drive = root + QStringLiteral("/dosdevices/c:");
    QCOMPARE(p.prefix.toLinuxPath(QStringLiteral("C:\\PROGRAM FILES\\eudora\\EUDORA.INI")),
             drive + QStringLiteral("/Program Files/Eudora/eudora.ini"));
    QCOMPARE(p.prefix.toLinuxPath(QStringLiteral("c:/Program Files/Eudora/New.ini")),
             drive + QStringLiteral("/Program Files/Eudora/New.ini"));
    QCOMPARE(p.prefix.toLinuxPath(QStringLiteral("C:\\Program Files\\..\\..\\..\\etc\\passwd")), QString());
    QCOMPARE(p.prefix.toLinuxPath(QStringLiteral("D:\\x")), QString());
    QCOMPARE(p.prefix.toLinuxPath(QStringLiteral("\\\\server\\share")), QString());
    QCOMPARE(p.prefix.toWindowsPath(root + QStringLiteral("/drive_c/Program Files/Eudora/eudora.ini")),
             QStringLiteral("C:\\Program Files\\Eudora\\eudora.ini"));
    QCOMPARE(p.prefix.toWindowsPath(QStringLiteral("/tmp")), QStringLiteral("Z:\\tmp"));
}

QTEST_GUILESS_MAIN(TestRegistry)
#include "tst_registry.moc"
