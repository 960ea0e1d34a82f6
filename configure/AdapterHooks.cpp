// The binders of the adapters not built yet: their rows keep no handlers,
// so the scan finds none of those programs' accounts. Each binder moves to
// its adapter's own unit when that adapter is built; the adapters of the
// Windows mail programs bind theirs in adapters/.
#include "MailPrograms.h"

// Thunderbird keeps its accounts in its profiles; its adapter binds row 8.
void BindThunderbirdAdapter(TInstallersTable &, TAdapterHost &) {}
