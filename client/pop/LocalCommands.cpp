#include "LocalCommands.h"

#include "Await.h"
#include "JXUtil.h"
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

void TPopData::SetLocalCmds(const QList<TLocalCMD> &cmds)
{
    LocalCmds = cmds;
    LocalCmdPos = 0;
}

TLocalCMD TPopData::CurrentLocalCmd() const
{
    return LocalCmds.value(LocalCmdPos, lcEnd);
}

bool TPopData::NextLocalCmd()
{
    if (LocalCmdPos >= LocalCmds.size() - 1)
        return false;
    ++LocalCmdPos;
    return true;
}

// While a list runs the state is 4 for a command waiting for its answer, 2
// once its handler has completed it, and 6 after the list was ended. A list
// that runs to its end leaves the state as it found it; a failed one leaves
// the session aborted. The mail program's lines wait meanwhile: the relay
// hands on the next line only when this one's ClientData has returned.
QCoro::Task<> TPopData::RunLocalCommands()
{
    if (PopState != psTransaction && PopState != psUpdate && PopState != psLocalCommand)
        co_return;
    if (m_localRunning)
        throw kv::Exception(QStringLiteral("A local command list runs already"));
    kv::BusyScope busy(this, this);
    m_localRunning = true;
    auto running = qScopeGuard([this] { m_localRunning = false; });
    const TPopState savedState = PopState;
    const TPopState savedPrev = PrevState;
    const int savedIndex = CmdIndex;
    LocalCmdPos = 0;
    m_localError.clear();
    try {
        for (;;) {
            SetState(psLocalCommand, 0);
            DoneEvent->reset();
            LogLine(QStringLiteral("LOCAL ") + QLatin1String(LocalCmdName(CurrentLocalCmd())));
            if (CurrentLocalCmd() == lcVerify)
                co_await VerifyList();
            else
                StartLocalCommand(CurrentLocalCmd());
            if (m_whileFirstAnswer)
                std::exchange(m_whileFirstAnswer, {})();
            co_await WaitForEventOrTimeout(*DoneEvent, SessionTimes().LocalCmdSeconds,
                                           QStringLiteral("Time out on local cmds. Try again."));
            ClearBuffers();
            LineHandler = nullptr;
            CheckGoingOn();
            if (!NextLocalCmd())
                break;
        }
    } catch (const EWaitTimeOut &e) {
        LineHandler = nullptr;
        if (!m_life.GaveUp())
            ReportError(e.message(), e.message());
        AbortSession(e.message());
        throw;
    } catch (const std::exception &e) {
        LineHandler = nullptr;
        const QString message = QString::fromUtf8(e.what());
        // A failure that aborted the session has been reported already.
        if (!m_life.GaveUp())
            ReportError(GetAccountName() + QStringLiteral("- Error in Local CMDS:\r\n") + message, message);
        AbortSession(message);
        throw;
    }
    PopState = savedState;
    PrevState = savedPrev;
    CmdIndex = savedIndex;
}

void TPopData::StartLocalCommand(TLocalCMD cmd)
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

void TPopData::CommandDone()
{
    PopState = psTransaction;
    PrevState = psTransaction;
    DoneEvent->set();
}

void TPopData::EndLocalCommands()
{
    ClearBuffers();
    LocalCmdPos = std::max<int>(0, int(LocalCmds.size()) - 1);
    CommandDone();
    PopState = psListEnded;
}

void TPopData::FailLocalCommands(const QString &message)
{
    if (m_localError.isEmpty())
        m_localError = message;
    EndLocalCommands();
}

void TPopData::LocalDone(const QByteArray &)
{
    CommandDone();
}

void TPopData::LocalResponse(QByteArray &text, bool &forward)
{
    if (PopState == psLocalCommand && LineHandler) {
        QByteArrayList lines;
        SplitLines(text, lines);
        for (const QByteArray &line : lines) {
            // The rest of a block after the line that completed the command
            // is dropped.
            if (PopState != psLocalCommand || !LineHandler)
                break;
            (this->*LineHandler)(line);
        }
        forward = false;
    }
    if (PopState != psLocalCommand)
        DoneEvent->set();
}

namespace {
// The link to the real server is up (a command sent on a link that is down
// would only wait for its time-out).
bool serverLinkUp(const TPairData &data)
{
    return !data.ExitFlag && data.Pair && data.Pair->Slave()
           && data.Pair->Slave()->state() == QAbstractSocket::ConnectedState;
}
} // namespace

void TPopData::SendLocal(TLineHandler handler, const QByteArray &command)
{
    ClearBuffers();
    LineHandler = handler;
    m_awaitingStatus = true;
    m_listingError.clear();
    SendWindowed(command);
}

bool TPopData::SendWindowed(const QByteArray &command)
{
    if (!serverLinkUp(*this)) {
        FailLocalCommands(QStringLiteral("Mail server connection lost."));
        return false;
    }
    SendToServer(command);
    return true;
}

void TPopData::SendStat()
{
    SendLocal(&TPopData::StatLine, "STAT\r\n");
}

void TPopData::SendList()
{
    SendLocal(&TPopData::ListLine, "LIST\r\n");
}

void TPopData::SendUidl()
{
    SendLocal(&TPopData::UidlLine, "UIDL\r\n");
}

void TPopData::SendDele()
{
    LogLine(QStringLiteral("Local Delete: ") + GetAccountName() + QLatin1Char(' ') + QString::fromLatin1(DeleteNumber));
    SendLocal(&TPopData::LocalDone, "DELE " + DeleteNumber + "\r\n");
}

void TPopData::SendQuit()
{
    SendLocal(&TPopData::LocalDone, "QUIT\r\n");
}

void TPopData::ExpectLine()
{
    ClearBuffers();
    LineHandler = &TPopData::LocalDone;
}
