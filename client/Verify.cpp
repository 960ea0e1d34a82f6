// The mailbox scan as far as the session core needs it: STAT, UIDL, LIST and
// a TOP of every listed message run through the local command runner, and
// the handlers keep what they are given. Classification comes with the
// message list and verification code.
#include "Await.h"
#include "ClientForm.h"
#include "JXUtil.h"
#include "PopData.h"

namespace {

QString peerText(const QByteArray &line)
{
    QString text = QString::fromLatin1(line.left(120));
    for (QChar &c : text) {
        if (c.unicode() < 32 || c.unicode() > 126)
            c = QLatin1Char('?');
    }
    return text;
}

} // namespace

bool TPopData::TakeStatusLine(const QByteArray &line, const char *command)
{
    if (!m_awaitingStatus)
        return false;
    m_awaitingStatus = false;
    if (!line.startsWith("+OK"))
        FailLocalCommands(GetAccountName() + QStringLiteral(": %1 answered ").arg(QLatin1String(command))
                          + peerText(line));
    return true;
}

QCoro::Task<> TPopData::Verify()
{
    if (!MessageList)
        MessageList = std::make_unique<TMessageList>();
    ResetMessageList();
    SetLocalCmds({lcGetStats, lcUIDL, lcGetList, lcVerify, lcEnd});
    try {
        co_await RunLocalCommands();
    } catch (...) {
        // The runner has reported the failure and aborted the session; the
        // session goes on with what the list holds.
    }
    ReverifyRequested = false;
}

void TPopData::ResetMessageList()
{
    MessageList->Reset();
}

void TPopData::StatLine(const QByteArray &line)
{
    LocalAnswerLines.append(line);
    LogLine(QStringLiteral("STAT: ") + GetAccountName() + QString::fromLatin1(line));
    m_awaitingStatus = false;
    QByteArray rest = line;
    QByteArray word;
    CutToken(rest, ' ', word);
    QByteArray count;
    CutToken(rest, ' ', count);
    if (line.startsWith('-') || count.isEmpty() || count.at(0) < '0' || count.at(0) > '9') {
        FailLocalCommands(GetAccountName() + QStringLiteral(": STAT answered ") + peerText(line));
        return;
    }
    ResetMessageList();
    if (count.toInt() >= 1)
        CommandDone();
    else
        EndLocalCommands(); // an empty mailbox is neither listed nor scanned
}

void TPopData::UidlLine(const QByteArray &line)
{
    LocalAnswerLines.append(line);
    LogLine(QStringLiteral("UIDL: ") + GetAccountName() + QString::fromLatin1(line));
    if (TakeStatusLine(line, "UIDL")) {
        if (PopState == psLocalCommand)
            MessageList->UidList.clear();
        return;
    }
    if (line == ".") {
        CommandDone();
        return;
    }
    QByteArray uid = line;
    QByteArray number;
    CutToken(uid, ' ', number);
    MessageList->UidList.append(uid);
}

void TPopData::ListLine(const QByteArray &line)
{
    LocalAnswerLines.append(line);
    LogLine(QStringLiteral("CONT: ") + GetAccountName() + QString::fromLatin1(line));
    if (TakeStatusLine(line, "LIST"))
        return;
    if (line == "." || line == "QUIT") {
        CommandDone();
        return;
    }
    QByteArray size = line;
    QByteArray number;
    CutToken(size, ' ', number);
    const qsizetype slot = MessageList->Lines.size();
    MessageList->Lines.append(line);
    rMessage &message = MessageList->Slot(slot);
    message.Size = size.toLongLong();
    message.UID = MessageList->UidOf(slot);
    MessageList->MessageCount = qint32(MessageList->Lines.size());
    MessageList->TotalSize += message.Size;
}

QCoro::Task<> TPopData::VerifyList()
{
    const QByteArray suffix = Client && Client->ResponseMsgsItem() == 2 ? " 30" : " 0";
    for (qsizetype i = 0; i < MessageList->Lines.size(); ++i) {
        const QByteArray number = QByteArray::number(i + 1);
        MessageList->CurrentIndex = qint32(i);
        DoneEvent->reset();
        LogLine(QStringLiteral("TOP: ") + QString::fromLatin1(number));
        SendLocal(&TPopData::TopLine, "TOP " + number + suffix + "\r\n");
        try {
            co_await WaitForEventOrTimeout(*DoneEvent, SessionTimes().TopSeconds,
                                           QStringLiteral("ISP Mail Server Timeout in Verify List.\r\n"
                                                          "Some or all stamps cannot be validated\r\n"
                                                          "Suggest you try again later."));
            CheckGoingOn();
        } catch (const EWaitTimeOut &) {
            EndLocalCommands();
            throw;
        } catch (const std::exception &e) {
            EndLocalCommands();
            const QString message = QString::fromUtf8(e.what());
            ReportError(GetAccountName() + QStringLiteral("- Process Verify Exception:\r\n") + message, message);
            AbortSession(message);
            throw;
        }
        // An error answer to TOP ends the scan at that message.
        if (PopState == psListEnded)
            break;
    }
    CommandDone();
}

void TPopData::TopLine(const QByteArray &line)
{
    LocalAnswerLines.append(line);
    if (m_awaitingStatus) {
        m_awaitingStatus = false;
        if (!line.startsWith("+OK"))
            EndLocalCommands();
        return;
    }
    if (line == ".")
        DoneEvent->set();
}
