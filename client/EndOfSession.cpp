// The end-of-session work as far as the session core needs it: the messages
// marked for deletion are deleted on the server, one local DELE each. The
// ledger, the marking rules and the challenges come with the end-of-session
// code.
#include "PopData.h"

void TPopData::PruneSentlist() {}

QCoro::Task<> TPopData::SendResponses()
{
    co_return;
}

QCoro::Task<> TPopData::DeleteMarked()
{
    for (qsizetype i = 0; i < MessageList->MessageArray.size(); ++i) {
        if (!MessageList->MessageArray.at(i).DeleteMark)
            continue;
        DeleteNumber = QByteArray::number(i + 1);
        SetLocalCmds({lcDelete});
        co_await RunLocalCommands();
    }
}
