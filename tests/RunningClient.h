#pragma once
// A client started in a program folder of its own, for the tests of its
// tray icon, menu and window.

#include "Await.h"
#include "CentralServerDouble.h"
#include "ClientForm.h"
#include "StartedPrograms.h"
#include "TestFolder.h"
#include "TrayIcon.h"

#include <QFile>
#include <QMenu>
#include <QTest>
#include <QTimer>

#include <memory>

struct RunningClient
{
    kvtest::TestFolder folder;
    // The central server answers, so the icon starts out normal.
    kvtest::CentralServerDouble central;
    std::unique_ptr<TClient> client;

    // msgHandling: the "Message Handling Instructions" item; files: names
    // of programs (put beside the client, logging their starts) and of
    // announcements (put in the program folder) to have first.
    bool start(int msgHandling = 1, const QStringList &files = {}, const QStringList &args = {})
    {
        // Not a first run: the client must not end for a missing port test.
        if (!folder.write(QStringLiteral("WFAccounts.ini"), "[Idle]\r\nInstalled=0\r\n")
            || !folder.write(QStringLiteral("KestrelvaneClient.Ini"),
                             "[LOCAL]\r\nMsg Handling=" + QByteArray::number(msgHandling) + "\r\n")
            || !central.writeClientIni(folder.file(QStringLiteral("KestrelvaneClient.Ini"))))
            return false;
        // The client finds no program but the test's own beside it.
        folder.programsPath();
        for (const QString &name : files)
            addFile(name);
        // The programs the client starts come to the test, which can wait
        // for their end.
        if (!kvtest::adoptStartedPrograms())
            return false;
        client = std::make_unique<TClient>(args);
        kv::spawn(client->FormCreate());
        return QTest::qWaitFor([this] { return client->StartupDone(); }, 10000);
    }

    void addFile(const QString &name)
    {
        if (name.endsWith(QLatin1String(".rtf"), Qt::CaseInsensitive)) {
            folder.write(name, "{\\rtf1 news}");
            return;
        }
        folder.writeProgram(name, "#!/bin/sh\necho \"$(basename \"$0\") $*\" >> \"$KESTRELVANE_HOME/started.txt\"\n");
    }

    // A program's file beside the client.
    QString program(const QString &name) { return folder.programsPath() + QLatin1Char('/') + name; }

    TIconMgr *icon() const { return client->TrayIcon; }
    QString started() const { return QString::fromUtf8(folder.read(QStringLiteral("started.txt"))); }

    // Returns once what the client has queued so far has been handled (a
    // program's start is posted) and the programs it started have ended:
    // started() then holds every start.
    bool startsSettled()
    {
        bool queued = false;
        QTimer::singleShot(0, [&queued] { queued = true; });
        return QTest::qWaitFor([&queued] { return queued; }, 5000)
               && kvtest::startedProgramsEnded(folder.programsPath());
    }

    // Opens the menu as a right click on the icon does.
    bool openMenu() const
    {
        client->WMTrayIcon(QSystemTrayIcon::Context);
        return QTest::qWaitForWindowExposed(client->PopupMenu1);
    }

    void clickItem(QAction *item) const
    {
        QTest::mouseClick(client->PopupMenu1, Qt::LeftButton, {}, client->PopupMenu1->actionGeometry(item).center());
    }
};
