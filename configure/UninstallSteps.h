#pragma once
// The steps of the uninstall that need no window: which data files a
// complete uninstall deletes, deleting them, ending the running client, and
// the questionnaire's address.

#include <QString>
#include <QStringList>
#include <QUrl>
#include <qcoro/qcorotask.h>

#include <chrono>

// The data files that the system creates in the program folder, by name:
// the settings and list files, each account's ".pvw" and ".vmg", Trust.WF,
// the lock files beside them, the delivered updater and the announcement
// files (regular files named "Announce*.rtf", letter case counting, the only
// name they have). accountNames are the
// accounts known before the uninstall started.
QStringList DataFileNames(const QString &folder, const QStringList &accountNames);

// Deletes each named file of the folder that exists. A name that is not a
// plain file name, or that names a folder, is left alone; a link is removed,
// never what it points to. Returns the names that could not be deleted.
QStringList DeleteDataFiles(const QString &folder, const QStringList &names);

// What the user is told when every account was disconnected and, for a
// complete uninstall, every data file deleted.
QString UninstallDoneText(bool complete);

// Asks the running client to quit through its window and waits, looking
// every 100 ms, until its window is gone and it has ended. False when it
// still runs when the limit is reached.
QCoro::Task<bool> StopClient(std::chrono::milliseconds limit);

// The questionnaire's page with the answers: the chosen reason's index and
// the test duration's (-1 for none), the address and the comment (lines
// separated by CR LF).
QUrl QuestionnaireAddress(int reason, int howLong, const QString &email, const QString &comment);
