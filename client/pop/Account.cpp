#include "Account.h"

#include "BBSocket.h"
#include "PopData.h"

TAccount::~TAccount()
{
    // A session whose code is still waiting ends itself when it learns that
    // its account is gone, and is freed once that code has returned.
    if (PopSession && !PopSession->isBusy())
        delete PopSession.data();
    delete SmtpListener;
    SmtpListener = nullptr;
    delete PopListener;
    PopListener = nullptr;
}
