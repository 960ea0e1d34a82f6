#pragma once
// The POP session's own commands to the server. The session describes them
// as a list; its runner sends one after the other, hands the server's lines
// to a line handler (the scan's, or its own) instead of to the mail program,
// and waits for each to be complete before the next one goes out.

#include "Await.h"
#include "PopCommand.h"
#include "Posted.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <utility>

class TMailboxScan;

enum TLocalCMD : quint8 {
    lcEnd = 0,     // end of the list
    lcGetStats = 1, // STAT
    lcGetList = 2, // LIST
    lcTop = 3,     // no action of its own
    lcUIDL = 4,    // UIDL
    lcVerify = 5,  // TOP of every message
    lcDelete = 6,  // DELE of the message in DeleteNumber
    lcQuit = 7,    // QUIT
    lcCleanup = 8, // one server line, nothing sent
};

const char *LocalCmdName(TLocalCMD cmd);

// What the runner asks of the session that drives it. The session's state
// is the session's: the runner moves it only through these calls.
class TCommandSession
{
public:
    virtual ~TCommandSession() = default;
    virtual TPopState State() const = 0;
    // LOCAL COMMAND: a command of the list waits for its answer.
    virtual void EnterLocalCommand() = 0;
    // TRANSACTION: the command's answer is complete.
    virtual void LeaveLocalCommand() = 0;
    // LIST ENDED: the list was ended before its end.
    virtual void MarkListEnded() = 0;
    // The state that the list found, once it has run to its end.
    virtual void RestoreState(TPopState state) = 0;
    // Keeps the session from being freed while a list waits.
    virtual kv::BusyScope KeepAlive() = 0;
    // False when the link to the server is down: nothing was sent.
    virtual bool SendCommand(const QByteArray &command) = 0;
    // Drops the partial server line held.
    virtual void ClearBuffers() = 0;
    // The answer handlers of the scan's commands.
    virtual TMailboxScan &Scan() = 0;
    virtual void LogLine(const QString &msg) = 0;
    virtual QString GetAccountName() const = 0;
    virtual bool Aborted() const = 0;
    virtual void CheckGoingOn() const = 0;
    virtual void ReportError(const QString &notice, const QString &detail) = 0;
    virtual void AbortSession(const QString &reason) = 0;
};

// Runs the session's command lists. It owns the list, its position, the
// line handler, whether a list runs and the event that says a command is
// complete; the session's state it moves through TCommandSession.
class TLocalCommandRunner
{
public:
    // One line of the server's answer, without its line end.
    using TLineHandler = std::function<void(const QByteArray &line)>;

    explicit TLocalCommandRunner(TCommandSession &session);

    void SetLocalCmds(const QList<TLocalCMD> &cmds);
    TLocalCMD CurrentLocalCmd() const;
    bool NextLocalCmd();
    // A list that runs to its end leaves the session's state as it found
    // it; a failed one raises and leaves the session aborted.
    QCoro::Task<> RunLocalCommands();
    void CommandDone();
    void EndLocalCommands();
    // A line handler met an answer it cannot take: the list ends and the
    // runner fails with the message.
    void FailLocalCommands(const QString &message);
    void LocalDone(const QByteArray &line);
    // The server's text while a command waits: its lines go to the handler
    // and none of them to the mail program.
    void LocalResponse(QByteArray &text, bool &forward);
    // Empties the partial line, sets the handler and sends; a link that is
    // down fails the list at once instead of waiting for the time-out.
    void SendLocal(TLineHandler handler, const QByteArray &command);
    // A command of a window: sent without waiting for earlier answers and
    // without dropping what is left of them. False when the link is down.
    bool SendWindowed(const QByteArray &command);
    void SendStat();
    void SendList();
    void SendUidl();
    void SendDele();
    void SendQuit();
    void ExpectLine();
    // The handler that the next lines go to; none ends the hand-over.
    void SetLineHandler(TLineHandler handler) { m_lineHandler = std::move(handler); }
    void DropLineHandler() { m_lineHandler = nullptr; }

    // The event that a command's completion sets: armed before a command
    // goes out, waited for with the given time-out (raises EWaitTimeOut).
    void ArmDone() { m_done.reset(); }
    void SignalDone() { m_done.set(); }
    QCoro::Task<> WaitDone(int seconds, const QString &timeOutText);

    bool Running() const { return m_running; }
    // Why the last list failed; empty when it did not.
    const QString &Error() const { return m_error; }
    // True once for the first line of each command's answer.
    bool TakeStatus() { return std::exchange(m_awaitingStatus, false); }
    bool AwaitingStatus() const { return m_awaitingStatus; }

    // The message that lcDelete deletes, by the server's number.
    void SetDeleteNumber(const QByteArray &number) { m_deleteNumber = number; }
    // Work that needs no answer: done while the answer to the list's first
    // command is on its way.
    void SetWhileFirstAnswer(std::function<void()> work) { m_whileFirstAnswer = std::move(work); }

private:
    void StartLocalCommand(TLocalCMD cmd);

    TCommandSession &m_session;
    QByteArray m_deleteNumber;
    std::function<void()> m_whileFirstAnswer;
    kv::AsyncEvent m_done;
    QList<TLocalCMD> m_cmds{lcEnd};
    int m_pos = 0;
    TLineHandler m_lineHandler;
    bool m_running = false;
    QString m_error;
    // The next line that a handler gets is the answer's status line.
    bool m_awaitingStatus = false;
    // The last server line ended in CR LF.
    bool m_lastCrlf = true;
};
