#include "Account.h"

#include "BBSocket.h"
#include "PopData.h"

TAccount::~TAccount()
{
    delete PopSession.data();
    delete SmtpListener;
    SmtpListener = nullptr;
    delete PopListener;
    PopListener = nullptr;
}
