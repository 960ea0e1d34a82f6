#pragma once
// Wine for the registry tests: a stand-in server that shows in its folder
// what a running Wine server shows, and the real Wine of the system.

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <sys/types.h>

namespace kvtest {

// A Wine server as others see it: a child process holding the write lock on
// its folder's "lock" for its whole life, as the server does. After lifeMs
// (negative: until end()) it saves, as Wine saves its registry from memory
// when it ends: text goes to file (when set) through a temporary file and a
// rename; then it ends, letting go of the lock.
class FakeWineServer
{
public:
    explicit FakeWineServer(const QString &folder, int lifeMs = -1, const QString &file = {}, const QByteArray &text = {});
    ~FakeWineServer();
    FakeWineServer(const FakeWineServer &) = delete;
    FakeWineServer &operator=(const FakeWineServer &) = delete;

    bool started() const { return m_started; }
    // Ends it at once, saving nothing.
    void end();

private:
    pid_t m_pid = -1;
    bool m_started = false;
};

// The system's Wine, run with one prefix of the test's own.
class RealWine
{
public:
    // Empty when wine, wineboot and wineserver are all there; else what is
    // missing, for the test's skip message.
    static QString missing();

    // tmpDir: the TMPDIR Wine runs with; empty: the test's own.
    explicit RealWine(const QString &prefix, const QString &tmpDir = {});
    const QString &prefix() const { return m_prefix; }
    QProcessEnvironment environment() const;

    // Runs a Wine command (program and arguments) to its end; false when it
    // fails or takes longer than timeoutMs.
    bool run(const QString &program, const QStringList &arguments, int timeoutMs = 60000, QByteArray *output = nullptr) const;
    // "wine reg add" of one text value.
    bool addValue(const QString &key, const QString &value, const QString &data) const;
    // "wine reg query" of one value: its data as "reg" prints it.
    QString query(const QString &key, const QString &value) const;
    // Waits until the prefix's server has ended (and saved its registry).
    bool waitForServer() const;
    // Starts a Wine program that runs until its input closes.
    bool startWaiting(QProcess &process, const QString &windowsProgram) const;

private:
    QString m_prefix;
    QString m_tmpDir;
};

} // namespace kvtest
