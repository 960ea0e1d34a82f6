// A second process that writes the shared list files at the same time as
// another one, for the tests that no writer's change is lost:
//   kv_listpeer FOLDER TAG COUNT
// prints "ready", waits for a line on stdin, then COUNT times adds the ledger
// line and the queued key "TAG-i@x.com", removes the line "TAG-old-i@x.com",
// saves, and adds "TAG-i@x.com" to the whitelist; prints "done".
#include "Sentlist.h"
#include "Whitelist.h"

#include <QCoreApplication>

#include <cstdio>
#include <iostream>
#include <string>

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    if (args.size() != 3)
        return 2;
    const QString folder = args.at(0);
    const QByteArray tag = args.at(1).toUtf8();
    const int count = args.at(2).toInt();
    std::printf("ready\n");
    std::fflush(stdout);
    std::string go;
    std::getline(std::cin, go);
    try {
        TSentlist ledger(folder, 10);
        TWhitelist whitelist(folder);
        if (!ledger.LoadAndExpire(0) || !whitelist.LoadWhitelist())
            throw kv::Exception(ledger.LastError() + whitelist.LastError());
        const QByteArray today = QByteArray::number(TodayDayNumber());
        for (int i = 0; i < count; ++i) {
            const QByteArray address = tag + '-' + QByteArray::number(i) + "@x.com";
            ledger.AddEntry(address, today, "s");
            ledger.RemoveEntry(tag + "-old-" + QByteArray::number(i) + "@x.com");
            ledger.AddToDelete(address);
            ledger.SaveIfChanged();
            whitelist.AddToWhitelist(address);
        }
    } catch (const kv::Exception &e) {
        std::printf("%s\n", e.what());
        return 1;
    }
    std::printf("done\n");
    return 0;
}
