// The auto-start value and the uninstall, until they are built: no value is
// read or written, and an uninstall run abandons without changing anything.
#include "MainWindow.h"

QString TWrenfoldConfigure::ReadAutoStartEntry()
{
    return {};
}

void TWrenfoldConfigure::SaveAutoStart() {}

QCoro::Task<> TWrenfoldConfigure::RunUninstall()
{
    ExitCode = 0;
    Finish();
    co_return;
}
