// Stand-in for launching the other programs and the self-update.
#include "ClientForm.h"

bool TClient::PrepareUpdater()
{
    return false;
}

void TClient::InstallIdleHandler() {}

void TClient::AppIdle() {}
