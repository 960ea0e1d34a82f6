#include "HttpDouble.h"
#include "MailServers.h"
#include "RunTask.h"
#include "ScriptedServer.h"
#include "WebAddresses.h"
#include "WinInet.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QFile>
#include <QNetworkReply>
#include <QProcess>
#include <QTest>
#include <qcoro/qcorotask.h>

using namespace std::chrono_literals;

namespace {
// What one download gave: the bytes written, every progress state in the order reported, and the
// code of a thrown EDownloadError.
struct Fetch
{
    QByteArray data;
    QList<int> states;
    int errorCode = 0; // 0: no error
};

// Runs the download coroutine to completion with runTask; only EDownloadError is caught, so any
// other exception fails the test. The default limit 1 << 20 is 1048576 bytes.
Fetch fetch(TWinInet &inet, const QUrl &url, qint64 maxBytes = 1 << 20)
{
    Fetch result;
    // The buffer writes straight into result.data, so bytes written before an error are kept; the
    // cut-off-body rows rely on that.
    QBuffer buffer(&result.data);
    buffer.open(QIODevice::WriteOnly);
    try {
        kvtest::runTask(inet.DownloadToFile(url, buffer, maxBytes, [&](int state) { result.states.append(state); }));
    } catch (const EDownloadError &e) {
        result.errorCode = e.code();
    }
    return result;
}

// A line of /proc/self/status in bytes ("VmRSS", "VmHWM").
qint64 memoryFigure(const QByteArray &name)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    // For "VmRSS:   12345 kB" the text after "VmRSS:" trims to "12345 kB", the first word is
    // 12345, and the result is 12345 * 1024 = 12641280 bytes; a missing file or line gives -1.
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').value(0).toLongLong() * 1024;
    }
    return -1;
}

// The process's peak resident memory starts again from what it holds now.
bool resetMemoryPeak()
{
    QFile refs(QStringLiteral("/proc/self/clear_refs"));
    // Writing "5" to clear_refs resets the peak resident size (VmHWM) to the current one; true
    // only if the file opened and the one byte was written.
    return refs.open(QIODevice::WriteOnly) && refs.write("5") == 1;
}

QUrl at(const kvtest::HttpDouble &web, const char *path)
{
    return QUrl(QStringLiteral("http://127.0.0.1:%1%2").arg(web.port()).arg(QLatin1String(path)));
}
} // namespace

class TestDownload : public QObject
{
    Q_OBJECT
private slots:
    void init();
    void wholeFileInBlocksFromTheServerEachTime();
    void emptyResourceGivesEmptyFile();
    void slowBodyAndRedirectArriveWhole();
    void failuresAreErrorsAndEndTheProgress_data();
    void failuresAreErrorsAndEndTheProgress();
    void smallAnswersHaveALimit();
    void deadlineEndsATricklingTransfer();
    void longAnswersAreRefused();
    void endlessFastAnswerKeepsMemoryNearTheLimit_data();
    void endlessFastAnswerKeepsMemoryNearTheLimit();
    void connectionTest();
    void webAddressReachesTheDouble();

private:
    // Both objects are replaced in init before every test, so no served path or recorded request
    // carries over.
    std::unique_ptr<kvtest::HttpDouble> m_web;
    std::unique_ptr<TWinInet> m_inet;
};

// Runs before each test; the 1500 ms limit is the one "per read" that the trickle and huge-length
// tests measure against.
void TestDownload::init()
{
    m_web = std::make_unique<kvtest::HttpDouble>();
    QVERIFY(m_web->listen());
    m_inet = std::make_unique<TWinInet>();
    m_inet->setTimeout(1500ms);
}

void TestDownload::wholeFileInBlocksFromTheServerEachTime()
{
    QByteArray body;
    // char(i * 7) wraps, giving 5000 varied bytes, so a reordered or repeated block would not
    // compare equal.
    for (int i = 0; i < 5000; ++i)
        body += char(i * 7);
    m_web->serve("/Client.eee", body);
    const Fetch first = fetch(*m_inet, at(*m_web, "/Client.eee"));
    QCOMPARE(first.errorCode, 0);
    QCOMPARE(first.data, body);
    QCOMPARE(first.states.first(), int(TWinInet::psStarted));
    QCOMPARE(first.states.last(), int(TWinInet::psEnded));
    QVERIFY(first.states.count(TWinInet::psBlock) >= 3); // 2048-byte blocks and the end
    QCOMPARE(first.states.count(TWinInet::psEnded), 1);

    // A second fetch goes to the server again, not to a cache.
    body[0] = 'X';
    m_web->serve("/Client.eee", body);
    QCOMPARE(fetch(*m_inet, at(*m_web, "/Client.eee")).data, body);
    // Two requests in all show the second fetch was not answered locally.
    QCOMPARE(m_web->requests().size(), 2);
    const kvtest::HttpDouble::Request request = m_web->requests().last();
    QCOMPARE(request.headers.value("user-agent"), QByteArray("KVNUpdate"));
    QCOMPARE(request.headers.value("cache-control"), QByteArray("no-cache"));
}

void TestDownload::emptyResourceGivesEmptyFile()
{
    m_web->serve("/empty.txt", QByteArray());
    const Fetch result = fetch(*m_inet, at(*m_web, "/empty.txt"));
    QCOMPARE(result.errorCode, 0);
    QVERIFY(result.data.isEmpty());
    // Started is 0 and ended 1, with one state 2 between them even though no byte arrives.
    QCOMPARE(result.states, (QList<int>{0, 2, 1}));
}

void TestDownload::slowBodyAndRedirectArriveWhole()
{
    const QByteArray body(3000, 'k');
    // Each pause is shorter than the time limit, the whole transfer longer.
    m_web->serveSlow("/slow.eee", body, 300, 200);
    m_web->redirect("/moved.eee", "/slow.eee");
    const Fetch slow = fetch(*m_inet, at(*m_web, "/moved.eee"));
    QCOMPARE(slow.errorCode, 0);
    QCOMPARE(slow.data, body);
    // The redirect is followed: the double saw the old path, then the new one.
    QCOMPARE(m_web->requestedPaths(), (QList<QByteArray>{"/moved.eee", "/slow.eee"}));
}

void TestDownload::failuresAreErrorsAndEndTheProgress_data()
{
    QTest::addColumn<QByteArray>("path");
    QTest::addColumn<int>("code");
    QTest::addColumn<bool>("bytesWritten");
    QTest::newRow("404 page") << QByteArray("/missing.eee") << 404 << false;
    QTest::newRow("500 page") << QByteArray("/broken.eee") << 500 << false;
    QTest::newRow("short body") << QByteArray("/short.eee") << -2 << true;
    QTest::newRow("stalled body") << QByteArray("/stalled.eee") << -2 << true;
}

void TestDownload::failuresAreErrorsAndEndTheProgress()
{
    QFETCH(QByteArray, path);
    QFETCH(int, code);
    QFETCH(bool, bytesWritten);
    // Every row's paths are set up each time; "/missing.eee" is served by nothing, and its row
    // expects 404.
    m_web->serveStatus("/broken.eee", 500);
    m_web->serveShort("/short.eee", QByteArray(5000, 's'), 2500);
    m_web->serveStalled("/stalled.eee", QByteArray(5000, 's'), 2500);
    const Fetch result = fetch(*m_inet, at(*m_web, path.constData()));
    // A positive code is the HTTP status that must come back; for cut-off bodies only an error
    // that is neither 0 nor 200 is required.
    if (code > 0)
        QCOMPARE(result.errorCode, code);
    else
        QVERIFY(result.errorCode != 0 && result.errorCode != 200);
    // An error page is never written; a cut-off body is the caller's to drop.
    QCOMPARE(!result.data.isEmpty(), bytesWritten);
    QCOMPARE(result.states.first(), int(TWinInet::psStarted));
    QCOMPARE(result.states.last(), int(TWinInet::psEnded));
}

void TestDownload::smallAnswersHaveALimit()
{
    m_web->serve("/a.sig", QByteArray(64, 's'));
    m_web->serve("/big.sig", QByteArray(100000, 's'));
    QCOMPARE(kvtest::runTask(m_inet->DownloadBytes(at(*m_web, "/a.sig"), 1024)), QByteArray(64, 's'));
    // 100000 bytes against a 1024-byte limit must throw, while 64 bytes pass above.
    QVERIFY_THROWS_EXCEPTION(EDownloadError, kvtest::runTask(m_inet->DownloadBytes(at(*m_web, "/big.sig"), 1024)));
}

void TestDownload::deadlineEndsATricklingTransfer()
{
    // A byte every 50 ms never meets the per-read limit; the deadline ends it.
    m_web->serveSlow("/trickle.eee", QByteArray(400, 't'), 1, 50);
    // An 800 ms deadline for the whole transfer; 400 bytes at 50 ms each would take about 20 s.
    m_inet->setDeadline(800ms);
    QElapsedTimer clock;
    clock.start();
    const Fetch result = fetch(*m_inet, at(*m_web, "/trickle.eee"));
    QCOMPARE(result.errorCode, int(QNetworkReply::TimeoutError));
    // Well under the 20 s the trickle would need, and under two of the 1500 ms read limits.
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    QCOMPARE(result.states.last(), int(TWinInet::psEnded));
}

void TestDownload::longAnswersAreRefused()
{
    // Announced 64 MB, nothing of it sent: refused by the length at once,
    // not after the per-read limit.
    m_web->serveStalled("/huge.eee", QByteArray(64 << 20, 'h'), 0);
    QElapsedTimer clock;
    clock.start();
    const Fetch announced = fetch(*m_inet, at(*m_web, "/huge.eee"), 1 << 20);
    QCOMPARE(announced.errorCode, int(QNetworkReply::UnknownContentError));
    QVERIFY(announced.data.isEmpty());
    QVERIFY2(clock.elapsed() < 1000, qPrintable(QString::number(clock.elapsed())));
    // One byte over the limit is refused too, exactly the limit is not.
    m_web->serve("/edge.eee", QByteArray(4097, 'e'));
    // The limit is inclusive: 4097 bytes fail at 4096 and arrive whole at 4097.
    QCOMPARE(fetch(*m_inet, at(*m_web, "/edge.eee"), 4096).errorCode, int(QNetworkReply::UnknownContentError));
    QCOMPARE(fetch(*m_inet, at(*m_web, "/edge.eee"), 4097).data.size(), 4097);
    // Without a length the count while streaming ends it: no more than the
    // limit is ever written.
    m_web->serveUnsized("/unsized.eee", QByteArray(4 << 20, 'u'));
    const Fetch unsized = fetch(*m_inet, at(*m_web, "/unsized.eee"), 1 << 20);
    QCOMPARE(unsized.errorCode, int(QNetworkReply::UnknownContentError));
    // Some of the stream may be written before the count passes the limit, but never more than
    // 1048576 bytes.
    QVERIFY(unsized.data.size() <= 1 << 20);
    m_web->serveUnsized("/small.eee", QByteArray(3000, 's'));
    QCOMPARE(fetch(*m_inet, at(*m_web, "/small.eee"), 3000).data, QByteArray(3000, 's'));
}

void TestDownload::endlessFastAnswerKeepsMemoryNearTheLimit_data()
{
    QTest::addColumn<qint64>("limit");
    QTest::newRow("a signature's limit") << qint64(1024);
    // 4 << 20 is 4194304 bytes.
    QTest::newRow("a file's limit") << qint64(4 << 20);
}

void TestDownload::endlessFastAnswerKeepsMemoryNearTheLimit()
{
    QFETCH(qint64, limit);
    // A server in another process sends 64 KB chunks without pause and
    // without end (up to a cap that keeps a buffering reader from filling
    // the machine).
    constexpr qint64 cap = qint64(768) << 20;
    QProcess server;
    server.start(kvtest::pythonExecutable(), {kvtest::supportScript(QStringLiteral("endless_http.py")), QString::number(cap)});
    QVERIFY(server.waitForStarted(5000));
    // The script's first line is the port it listens on.
    QVERIFY(QTest::qWaitFor([&] { return server.canReadLine(); }, 10000));
    const QUrl url(QStringLiteral("http://127.0.0.1:%1/KestrelvaneClient.eee.sig").arg(server.readLine().trimmed().toInt()));

    // The peak is reset before the baseline is read, so VmHWM minus the baseline counts only this
    // download.
    QVERIFY(resetMemoryPeak());
    const qint64 before = memoryFigure("VmRSS");
    QElapsedTimer clock;
    clock.start();
    QByteArray data;
    QBuffer buffer(&data);
    buffer.open(QIODevice::WriteOnly);
    int code = 0;
    try {
        kvtest::runTask(m_inet->DownloadToFile(url, buffer, limit));
    } catch (const EDownloadError &e) {
        code = e.code();
    }
    const qint64 elapsed = clock.elapsed();
    const qint64 grown = memoryFigure("VmHWM") - before;
    // What the server's socket took, once the connection is closed.
    const bool closed = QTest::qWaitFor([&] { return server.canReadLine(); }, 10000);
    const qint64 sent = closed ? server.readLine().trimmed().toLongLong() : -1;
    server.kill();
    server.waitForFinished(2000);
    qInfo("limit %lld bytes: refused after %lld ms, the server sent %lld bytes, peak memory grew by %lld KB", limit,
          elapsed, sent, grown / 1024);

    QCOMPARE(code, int(QNetworkReply::UnknownContentError));
    QVERIFY(data.size() <= limit);
#ifdef __SANITIZE_ADDRESS__
    constexpr qint64 slack = qint64(64) << 20; // the sanitizer's own bookkeeping
#else
    constexpr qint64 slack = qint64(16) << 20;
#endif
    // For the 1024-byte limit without the sanitizer, growth must stay under 1024 + 16777216 =
    // 16778240 bytes.
    QVERIFY2(grown < limit + slack, qPrintable(QString::number(grown)));
    // Far less than the 805306368-byte cap was sent, so the client stopped reading instead of
    // buffering the stream.
    QVERIFY2(closed && sent < limit + (16 << 20), qPrintable(QString::number(sent)));
    QVERIFY2(elapsed < 3000, qPrintable(QString::number(elapsed)));
}

void TestDownload::connectionTest()
{
    // Any answer counts, also an error page for the root.
    QVERIFY(kvtest::runTask(m_inet->CheckConnection(at(*m_web, "/"))));
    const QUrl nobody(QStringLiteral("http://127.0.0.1:%1/").arg(kvtest::unusedPort()));
    // Nothing listens on an unused port, so the check reports false instead of throwing.
    QVERIFY(!kvtest::runTask(m_inet->CheckConnection(nobody)));
    // Nothing listening at all: an error, and the progress still ends.
    QBuffer buffer;
    buffer.open(QIODevice::WriteOnly);
    QList<int> states;
    QVERIFY_THROWS_EXCEPTION(EDownloadError,
                             kvtest::runTask(m_inet->DownloadToFile(nobody, buffer, 1024, [&](int s) { states.append(s); })));
    // Only started and ended: no block state when the connection itself fails.
    QCOMPARE(states, (QList<int>{0, 1}));
}

void TestDownload::webAddressReachesTheDouble()
{
    m_web->useAsWebHost();
    m_web->serve("/Information.rtf", "manifest");
    // After useAsWebHost, the product's information-file address must reach the double; the 8-byte
    // body fits the 1024 limit.
    QCOMPARE(kvtest::runTask(m_inet->DownloadBytes(WebAddresses::informationFile(), 1024)), QByteArray("manifest"));
    qunsetenv("KESTRELVANE_TEST_WEB_PORT");
}

// Makes a QCoreApplication, with no GUI, and runs every slot in order.
QTEST_GUILESS_MAIN(TestDownload)
#include "tst_download.moc"
