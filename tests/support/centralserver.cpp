// The central-server double as a process of its own, for tests that run the
// programs themselves.
//
//   kv_centralserver [--ini FILE] [--always KIND MATCH REPLY]...
//                    [--script KIND MATCH REPLY]...
//
// KIND is Auth, Foreward, Verify or Trust; MATCH as in CentralServerDouble;
// REPLY is the reply text, or "<silence>". Prints "ports AUTH FOREWARD
// VERIFY TRUST" first, then one line per datagram; writes the host and ports
// into the INI file when one is named. Runs until stdin closes.
#include "CentralServerDouble.h"

#include <QCoreApplication>

#include <cstdio>
#include <unistd.h>

using kvtest::Answer;
using kvtest::CentralServerDouble;

static bool kindFromName(const QString &name, CentralServerDouble::Kind &kind)
{
    for (auto k : {CentralServerDouble::Kind::Auth, CentralServerDouble::Kind::Foreward,
                   CentralServerDouble::Kind::Verify, CentralServerDouble::Kind::Trust}) {
        if (CentralServerDouble::kindName(k).compare(name, Qt::CaseInsensitive) == 0) {
            kind = k;
            return true;
        }
    }
    return false;
}

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments().mid(1);
    CentralServerDouble server;
    if (!server.isListening()) {
        std::fprintf(stderr, "cannot listen\n");
        return 1;
    }
    server.setEcho([](const QString &line) {
        std::printf("%s\n", line.toLatin1().constData());
        std::fflush(stdout);
    });
    for (int i = 0; i < args.size(); ++i) {
        const QString &option = args.at(i);
        if (option == QLatin1String("--ini") && i + 1 < args.size()) {
            if (!server.writeClientIni(args.at(++i))) {
                std::fprintf(stderr, "cannot write %s\n", qPrintable(args.at(i)));
                return 1;
            }
        } else if ((option == QLatin1String("--always") || option == QLatin1String("--script")) && i + 3 < args.size()) {
            CentralServerDouble::Kind kind;
            if (!kindFromName(args.at(i + 1), kind)) {
                std::fprintf(stderr, "unknown kind %s\n", qPrintable(args.at(i + 1)));
                return 2;
            }
            const QByteArray match = args.at(i + 2).toLatin1();
            const QByteArray reply = args.at(i + 3).toLatin1();
            const Answer answer = reply == "<silence>" ? Answer::silence() : Answer::reply(reply);
            if (option == QLatin1String("--always"))
                server.always(kind, match, answer);
            else
                server.script(kind, match, {answer});
            i += 3;
        } else {
            std::fprintf(stderr, "unknown argument %s\n", qPrintable(option));
            return 2;
        }
    }
    std::printf("ports %d %d %d %d\n", server.port(CentralServerDouble::Kind::Auth),
                server.port(CentralServerDouble::Kind::Foreward), server.port(CentralServerDouble::Kind::Verify),
                server.port(CentralServerDouble::Kind::Trust));
    std::fflush(stdout);
    char buffer[256];
    while (::read(0, buffer, sizeof buffer) > 0) {
    }
    return 0;
}
