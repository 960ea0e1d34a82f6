#pragma once
// Every address the programs use on the maker's web server, in one place.

#include <QList>
#include <QPair>
#include <QString>
#include <QUrl>

namespace WebAddresses {

// "http://" + the server's host (the build's web host).
QString siteRoot();
// The update manifest and news file.
QUrl informationFile();
// A program file named in the manifest.
QUrl programFile(const QString &fileName);
// The tutorial page opened when the client starts with "TUTORIAL".
QUrl tutorialPage();
// The challenge validation link of a challenge mail: both addresses go into
// the query percent-encoded.
QString challengeLink(const QString &recipient, const QString &sender);
// The uninstall questionnaire with its answers (keys "R", "T", "E", "C"),
// each value form-encoded (a blank as '+', '+' itself as "%2B").
QUrl questionnaire(const QList<QPair<QString, QString>> &answers);

} // namespace WebAddresses
