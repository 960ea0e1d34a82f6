#pragma once
// The POP session's own commands to the server. The session describes them
// as a list; its runner sends one after the other, hands the server's lines
// to a line handler (the scan's, or its own) instead of to the mail program,
// and waits for each to be complete before the next one goes out.

#include <QByteArray>
#include <QList>
#include <QString>
#include <qcoro/qcorotask.h>

#include <functional>
#include <utility>

class TPopData;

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

// Runs the session's command lists. It owns the list, its position, the
// line handler and whether a list runs; the session's states
// (psLocalCommand while a command waits for its answer, psTransaction once
// it is complete, psListEnded once the list was ended) it moves through the
// session that drives it.
class TLocalCommandRunner
{
public:
    // One line of the server's answer, without its line end.
    using TLineHandler = std::function<void(const QByteArray &line)>;

    explicit TLocalCommandRunner(TPopData &session);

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

    bool Running() const { return m_running; }
    // Why the last list failed; empty when it did not.
    const QString &Error() const { return m_error; }
    // True once for the first line of each command's answer.
    bool TakeStatus() { return std::exchange(m_awaitingStatus, false); }
    bool AwaitingStatus() const { return m_awaitingStatus; }

    // The message that lcDelete deletes, by the server's number.
    QByteArray DeleteNumber;
    // Work that needs no answer: done while the answer to the list's first
    // command is on its way.
    std::function<void()> WhileFirstAnswer;

private:
    void StartLocalCommand(TLocalCMD cmd);

    TPopData &m_session;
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
