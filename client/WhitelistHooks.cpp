// Stand-in for the client's side of the whitelist.
#include "ClientForm.h"

void TClient::LoadWhitelist() {}

void TClient::FreeWhitelist() {}
