#include "LocalCommands.h"

#include "Await.h"
#include "JXUtil.h"
#include "MailboxScan.h"
#include "PopData.h"

#include <QScopeGuard>

const char *LocalCmdName(TLocalCMD cmd)
{
    switch (cmd) {
    case lcEnd: return "lcEnd";
    case lcGetStats: return "lcGetStats";
    case lcGetList: return "lcGetList";
    case lcTop: return "lcTop";
    case lcUIDL: return "lcUIDL";
    case lcVerify: return "lcVerify";
    case lcDelete: return "lcDelete";
    case lcQuit: return "lcQuit";
    case lcCleanup: return "lcCleanup";
    }
    return "?";
}

TLocalCommandRunner::TLocalCommandRunner(TCommandSession &session) : m_session(session)
{
    m_done.set();
}

void TLocalCommandRunner::SetLocalCmds(const QList<TLocalCMD> &cmds)
{
    m_cmds = cmds;
    m_pos = 0;
}

TLocalCMD TLocalCommandRunner::CurrentLocalCmd() const
{
    return m_cmds.value(m_pos, lcEnd);
}

bool TLocalCommandRunner::NextLocalCmd()
{
    if (m_pos >= m_cmds.size() - 1)
        return false;
    ++m_pos;
    return true;
}

// While a list runs the state is LOCAL COMMAND for a command waiting for
// its answer, TRANSACTION once its handler has completed it, and LIST ENDED
// after the list was ended. A list that runs to its end leaves the state as
// it found it; a failed one leaves the session aborted. The mail program's
// lines wait meanwhile: the relay hands on the next line only when this
// one's ClientData has returned.
QCoro::Task<> TLocalCommandRunner::RunLocalCommands()
{
    TCommandSession &session = m_session;
    const TPopState savedState = session.State();
    if (savedState != psTransaction && savedState != psUpdate && savedState != psLocalCommand)
        co_return;
    if (m_running)
        throw kv::Exception(QStringLiteral("A local command list runs already"));
    const kv::BusyScope busy = session.KeepAlive();
    m_running = true;
    auto running = qScopeGuard([this] { m_running = false; });
    m_pos = 0;
    m_error.clear();
    try {
        for (;;) {
            session.EnterLocalCommand();
            m_done.reset();
            session.LogLine(QStringLiteral("LOCAL ") + QLatin1String(LocalCmdName(CurrentLocalCmd())));
            if (CurrentLocalCmd() == lcVerify)
                co_await session.Scan().VerifyList();
            else
                StartLocalCommand(CurrentLocalCmd());
            if (m_whileFirstAnswer)
                std::exchange(m_whileFirstAnswer, {})();
            co_await WaitDone(SessionTimes().LocalCmdSeconds, QStringLiteral("Time out on local cmds. Try again."));
            session.ClearBuffers();
            m_lineHandler = nullptr;
            session.CheckGoingOn();
            if (!NextLocalCmd())
                break;
        }
    } catch (const EWaitTimeOut &e) {
        m_lineHandler = nullptr;
        if (!session.Aborted())
            session.ReportError(e.message(), e.message());
        session.AbortSession(e.message());
        throw;
    } catch (const std::exception &e) {
        m_lineHandler = nullptr;
        const QString message = QString::fromUtf8(e.what());
        // A failure that aborted the session has been reported already.
        if (!session.Aborted())
            session.ReportError(session.GetAccountName() + QStringLiteral("- Error in Local CMDS:\r\n") + message,
                                message);
        session.AbortSession(message);
        throw;
    }
    session.RestoreState(savedState);
}

QCoro::Task<> TLocalCommandRunner::WaitDone(int seconds, const QString &timeOutText)
{
    co_await WaitForEventOrTimeout(m_done, seconds, timeOutText);
}

void TLocalCommandRunner::StartLocalCommand(TLocalCMD cmd)
{
    switch (cmd) {
    case lcEnd: EndLocalCommands(); break;
    case lcGetStats: SendStat(); break;
    case lcGetList: SendList(); break;
    case lcUIDL: SendUidl(); break;
    case lcDelete: SendDele(); break;
    case lcQuit: SendQuit(); break;
    case lcCleanup: ExpectLine(); break;
    case lcTop: // never completes by itself
    case lcVerify: // run by the runner as a wait of its own
        break;
    }
}

void TLocalCommandRunner::CommandDone()
{
    m_session.LeaveLocalCommand();
    m_done.set();
}

void TLocalCommandRunner::EndLocalCommands()
{
    m_session.ClearBuffers();
    m_pos = std::max<int>(0, int(m_cmds.size()) - 1);
    CommandDone();
    m_session.MarkListEnded();
}

void TLocalCommandRunner::FailLocalCommands(const QString &message)
{
    if (m_error.isEmpty())
        m_error = message;
    EndLocalCommands();
}

void TLocalCommandRunner::LocalDone(const QByteArray &)
{
    CommandDone();
}

void TLocalCommandRunner::LocalResponse(QByteArray &text, bool &forward)
{
    if (m_session.State() == psLocalCommand && m_lineHandler) {
        // Lines end at LF, a CR before it going with it. The "." that ends
        // a listing is read as the mail program's answers are
        // (IsAnswerEnd): a dot that is not CR LF "." CR LF reaches the
        // handler with its line end, so that no handler takes it for the end.
        const QByteArrayView block(text);
        for (qsizetype pos = 0; pos < block.size();) {
            // The rest of a block after the line that completed the command
            // is dropped.
            if (m_session.State() != psLocalCommand || !m_lineHandler)
                break;
            const qsizetype lf = block.indexOf('\n', pos);
            const qsizetype next = lf < 0 ? block.size() : lf + 1;
            const QByteArrayView whole = block.sliced(pos, next - pos);
            pos = next;
            const bool crlf = whole.endsWith("\r\n");
            const bool previousCrlf = std::exchange(m_lastCrlf, crlf);
            QByteArrayView line = whole;
            if (lf >= 0)
                line.chop(crlf ? 2 : 1);
            if (line == "." && !IsAnswerEnd(whole, previousCrlf))
                line = whole;
            m_lineHandler(line.toByteArray());
        }
        forward = false;
    }
    if (m_session.State() != psLocalCommand)
        m_done.set();
}

void TLocalCommandRunner::SendLocal(TLineHandler handler, const QByteArray &command)
{
    m_session.ClearBuffers();
    m_lineHandler = std::move(handler);
    m_awaitingStatus = true;
    m_lastCrlf = true;
    SendWindowed(command);
}

bool TLocalCommandRunner::SendWindowed(const QByteArray &command)
{
    if (!m_session.SendCommand(command)) {
        FailLocalCommands(QStringLiteral("Mail server connection lost."));
        return false;
    }
    return true;
}

void TLocalCommandRunner::SendStat()
{
    SendLocal([scan = &m_session.Scan()](const QByteArray &line) { scan->StatLine(line); }, "STAT\r\n");
}

void TLocalCommandRunner::SendList()
{
    SendLocal([scan = &m_session.Scan()](const QByteArray &line) { scan->ListLine(line); }, "LIST\r\n");
}

void TLocalCommandRunner::SendUidl()
{
    SendLocal([scan = &m_session.Scan()](const QByteArray &line) { scan->UidlLine(line); }, "UIDL\r\n");
}

void TLocalCommandRunner::SendDele()
{
    m_session.LogLine(QStringLiteral("Local Delete: ") + m_session.GetAccountName() + QLatin1Char(' ')
                      + QString::fromLatin1(m_deleteNumber));
    SendLocal([this](const QByteArray &line) { LocalDone(line); }, "DELE " + m_deleteNumber + "\r\n");
}

void TLocalCommandRunner::SendQuit()
{
    SendLocal([this](const QByteArray &line) { LocalDone(line); }, "QUIT\r\n");
}

void TLocalCommandRunner::ExpectLine()
{
    m_session.ClearBuffers();
    m_lineHandler = [this](const QByteArray &line) { LocalDone(line); };
}
