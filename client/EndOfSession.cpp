// The end-of-session work as far as the session core needs it: the messages
// marked for deletion are deleted on the server, one local DELE each. The
// ledger, the marking rules and the challenges come with the end-of-session
// code.
#include "Classification.h"
#include "ClientForm.h"
#include "PopData.h"

void TPopData::PruneSentlist() {}

QCoro::Task<> TPopData::SendResponses()
{
    co_return;
}

// Every deletion of the session asks here: never under "Bypass", never for a
// message whose stamp got no answer in this session.
bool TPopData::WillDelete(const rMessage &message) const
{
    return message.DeleteMark && Client && MayDeleteOnServer(message, Client->MsgHandlingItem());
}

QCoro::Task<> TPopData::DeleteMarked()
{
    for (qsizetype i = 0; i < MessageList->MessageArray.size(); ++i) {
        if (!WillDelete(MessageList->MessageArray.at(i)))
            continue;
        DeleteNumber = QByteArray::number(i + 1);
        SetLocalCmds({lcDelete});
        co_await RunLocalCommands();
    }
}
