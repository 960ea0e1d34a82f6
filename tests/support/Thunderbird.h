#pragma once
// Debian's Thunderbird as the mail program of a test: a home folder of its
// own (HOME and the XDG folders point into a temporary folder, never at the
// user's), a profile made by Thunderbird itself, and runs of the program that
// end the way a user's quit does (SIGTERM makes Thunderbird shut down
// cleanly and write prefs.js).

#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kvtest {

// A prefs.js with one POP3 account (the default one) and Local Folders, as
// Thunderbird's account wizard leaves them. A port or socket type of 0 gives
// no line (Thunderbird's default).
struct ThunderbirdAccount
{
    QByteArray address;
    QByteArray userName;
    QByteArray popHost;
    int popPort = 0;
    int socketType = 0;
    QByteArray smtpHost;
    int smtpPort = 0;
    int trySsl = 0;
};
QByteArray thunderbirdPrefs(const ThunderbirdAccount &account);

class ThunderbirdHome
{
public:
    // A home folder of its own, or the given one (a TestFolder's user's home,
    // so that the test's own process finds the same profile).
    explicit ThunderbirdHome(const QString &home = {});
    ~ThunderbirdHome();
    ThunderbirdHome(const ThunderbirdHome &) = delete;
    ThunderbirdHome &operator=(const ThunderbirdHome &) = delete;

    // The program, or empty when Thunderbird is not installed.
    static QString program();

    QString home() const { return m_path; }
    QProcessEnvironment environment() const { return m_environment; }
    // Extra variables for the program's runs (DISPLAY for a visible run).
    void setVariable(const QString &name, const QString &value) { m_environment.insert(name, value); }

    // thunderbird --headless -CreateProfile name: the profile folder below
    // ~/.thunderbird that Thunderbird registered in its profiles.ini, with a
    // user.js that keeps Thunderbird off the network.
    bool createProfile(const QString &name, QString *folder, QString *error);

    // Starts Thunderbird on the profile (headless unless told otherwise).
    bool start(const QString &profileFolder, bool headless, QString *error, const QStringList &extraArguments = {});
    // Starts it as above with its Marionette port open, on a port of the
    // system's choosing (Marionette listens on 127.0.0.1 only); *port gives
    // it once Thunderbird has opened it.
    bool startMarionette(const QString &profileFolder, bool headless, quint16 *port, QString *error);
    bool isRunning() const { return m_process.state() != QProcess::NotRunning; }
    qint64 processId() const { return m_process.processId(); }
    // SIGTERM, and a wait for the end of it and of its helper processes;
    // killed when they do not end in time.
    bool stop(int timeoutMs = 30000);

private:
    QTemporaryDir m_home;
    QString m_path;
    QProcessEnvironment m_environment;
    QProcess m_process;
    qint64 m_group = 0; // the process group of the run
};

// Asks the Thunderbird at that Marionette port to fetch its default
// account's new mail with the password, and gives the subjects of its Inbox
// once at least expected messages are there, or with FetchToTheEnd once the
// fetch has ended (or after 30 seconds); false with *error when the fetch
// could not be run.
inline constexpr int FetchToTheEnd = -1;
bool fetchWithMarionette(quint16 port, const QString &password, int expected, QStringList *subjects,
                         QString *error);

// How a message sent by the Thunderbird at that Marionette port ended: the
// sending and the copy to the Sent folder (their status, -1 when they did
// not end within 20 seconds: the compose window would still say "Sending
// message..."), the folder URI the copy went to, the subjects in it, and
// whether Thunderbird finds a saved password for the account's incoming and
// outgoing server (where it does not, it asks the user).
struct SendResult
{
    qint64 sending = -1;
    qint64 copy = -1;
    QString fcc;
    QStringList sentFolder;
    bool incomingSaved = false;
    bool outgoingSaved = false;
};
bool sendWithMarionette(quint16 port, const QString &subject, SendResult *result, QString *error);
// Saves the user's password at each origin ("mailbox://host", "smtp://host")
// in the password store of the Thunderbird at that Marionette port.
bool rememberWithMarionette(quint16 port, const QString &user, const QString &password, const QStringList &origins,
                            QString *error);

} // namespace kvtest
