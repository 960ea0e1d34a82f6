#pragma once
// The challenge and recruitment mailer's engine, without windows: the
// settings of Recruit.Ini, the message, the connection to the outgoing
// server, the batches and their lines in the challenge ledger. Its windows,
// the editor (TRecruiter) and the progress window, are in ui/; it knows them
// only through TMailerView and TBatchProgress. The client holds at most one
// mailer at a time (TMailerClaim).
//
// The mailer knows the client only through rRecruiterSetup: the program
// folder, the account's outgoing server and the settings it needs, and a
// line writer for the diagnostic log.

#include "Sentlist.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <chrono>
#include <functional>
#include <memory>

class TSmtpTransport;

// The window of a batch of ten or more entries, as the batch sees it.
class TBatchProgress
{
public:
    virtual ~TBatchProgress() = default;
    // One entry done; true when the user aborted.
    virtual bool StepProgress() = 0;
    virtual void Close() = 0;
};

struct rRecruiterSetup
{
    QString AppDir;
    QString SmtpHost;
    // The account's real SMTP port ("Old SMTP Port") and how it is secured
    // ("SMTP Security": TLS from the first byte, or STARTTLS required).
    int Port = 25;
    bool ImplicitTls = false;
    bool RequireTls = false;
    QString MessageFile;
    // 0 plain text, 1 HTML.
    int Format = 1;
    int HoldDays = 3;
    // The client's ledger, shared with its sessions; none: the batch reads
    // its own from AppDir.
    std::shared_ptr<TSentlist::Store> Ledger;
    // The diagnostic log; may be empty. Never given a password.
    std::function<void(const QString &)> Log;
    // How the mail program logged in when that gave the client no password
    // ("APOP", "AUTH CRAM-MD5"); empty otherwise.
    QString UnreadableLogin;
    // Opens the progress window of a batch of ten or more entries; a batch
    // without it shows none.
    std::function<std::unique_ptr<TBatchProgress>(int count)> Progress;
};

// What a batch did, for the log and the tests.
struct rBatchResult
{
    int Mailed = 0;
    int Recorded = 0;
    int Failed = 0;
    // Recorded without a mail: the address cannot or must not be mailed.
    int NotMailed = 0;
    int Skipped = 0;
    bool Connected = false;
    bool Aborted = false;
    // Why the batch ended early; empty when it ran its course.
    QString Error;
};

// Mailer modes of SendBatch.
enum tMailerMode { mmRecruitment = 0, mmChallenge = 1, mmRecordOnly = 2 };

// The outgoing server part of Recruit.Ini, as the editor shows it.
struct rRecruitSettings
{
    // 0 plain text, 1 HTML.
    int Format = 1;
    // 0 no authentication, 1 the account's captured POP login, 2 the server
    // and login given here.
    int Authenticate = 1;
    QString ServerName;
    QString UserName;
    QString Password;
};

// The editor window as the engine sees it: the engine shows what it loads
// there and reads the user's edits back before it uses them.
class TMailerView
{
public:
    virtual ~TMailerView() = default;
    virtual void ShowSettings(const rRecruitSettings &settings) = 0;
    // fromFile: the text is the message file's, not an edit of the user's.
    virtual void ShowMessage(const QString &text, bool fromFile) = 0;
    virtual void ReadEdits(rRecruitSettings *settings, QString *message) const = 0;
};

class TMailer
{
public:
    enum tSendResult {
        srSent,
        srUnmailable, // not sent: an address no mail goes to; recorded all the same
        srRefused,    // not sent: nothing to mail, or a report's subject; not recorded
        srFailed,     // the server refused this mail
        srLost        // no connection any more: the batch ends
    };

    explicit TMailer(rRecruiterSetup setup);
    ~TMailer();
    TMailer(const TMailer &) = delete;
    TMailer &operator=(const TMailer &) = delete;

    // The creation: the settings, then the message file named there, then
    // the client's format over the stored one. A view set before is shown
    // what is loaded.
    void Create();
    void LoadRecruitSettings();
    // Written with mode 0600.
    void SaveRecruitSettings();
    // The message := the whole message file; false with *error when it
    // cannot be read.
    bool LoadMessageFile(QString *error);
    // Prepares the connection by the server choice and connects; false with
    // *error. The user is told when the choice is at fault (no login
    // captured, no STARTTLS for the login); a server that is down is only
    // logged.
    QCoro::Task<bool> ConnectSmtp(QString *error);
    QCoro::Task<> DisconnectSmtp();
    // The message to one address, unless it is refused.
    QCoro::Task<tSendResult> SendMessageTo(QByteArray fromAddress, QByteArray toAddress, QByteArray subject);
    // Entries: optional display name, '<', address, '>', subject.
    QCoro::Task<rBatchResult> SendBatch(QByteArrayList list, QByteArray ownAddress, int mode, QByteArray credentials,
                                        int serial);
    // Tells the user that the POP login is missing: at every mail check the
    // same, so a batch shows it at most once a day.
    void ShowNoLoginNotice();
    // Whether a recipient may be mailed at all: exactly one '@', no address
    // literal ('[', ']'), no '=' (bounce and list addresses), at most 50
    // characters, no mailer daemon.
    static bool IsMailableAddress(const QByteArray &address);
    // The message file's full path.
    QString MessagePath() const;

    QString FSmtpHost;
    int FPort = 25;
    QString FMessageFile;
    int FHoldDays = 3;
    // "<user>" + password of the account's POP login.
    QByteArray FCredentials;
    QString FAppDir;
    rRecruitSettings Settings;
    QString Message;
    // The editor window, when there is one; not owned.
    TMailerView *View = nullptr;

private:
    void Log(const QString &line) const;
    void ReadEdits();
    void ShowMessage(bool fromFile);

    rRecruiterSetup m_setup;
    std::unique_ptr<TSmtpTransport> m_transport;
    // The body goes out as HTML whatever the format (the challenge page).
    bool m_sendHtml = false;
    // A batch of the end of a session runs (not the "Test" button).
    bool m_batch = false;
};

// The client's one mailer: a batch, the editor or the test takes it for its
// run and gives it back when done.
enum class tMailerUse { None, Batch, Edit, Test };

class TMailerClaim
{
public:
    explicit TMailerClaim(tMailerUse use);
    ~TMailerClaim();
    TMailerClaim(const TMailerClaim &) = delete;
    TMailerClaim &operator=(const TMailerClaim &) = delete;
    bool Held() const { return m_held; }

private:
    bool m_held = false;
};
tMailerUse MailerInUse();
// Waits while a batch holds the mailer, at most the time given; true when it
// is free then.
QCoro::Task<bool> WaitForMailerBatch(std::chrono::milliseconds timeout);
// What the client shows when the mailer is taken.
QString MailerBusyMessage();

// The client's actions without a window, each with the mailer claimed.
// "Test": the recruitment mail to the account's own address over the
// account's own captured login.
QCoro::Task<> SendTestRecruitment(rRecruiterSetup setup, QByteArray address, QByteArray capturedLogin);
// The challenge list of one POP session (end-of-session work).
QCoro::Task<rBatchResult> SendChallenges(rRecruiterSetup setup, QByteArrayList list, QByteArray ownAddress, int mode,
                                         QByteArray credentials, int serial);
