#pragma once
// Where the user's Thunderbird keeps its default profile, which version it
// is, and whether it is running with that profile now. Thunderbird rewrites
// prefs.js when it exits, so nothing may edit the file while it runs.

#include <QByteArrayList>
#include <QString>
#include <QStringList>

#include <optional>

namespace kv::thunderbird {

// The folders the search looks in; fromEnvironment() fills them from HOME,
// XDG_CONFIG_HOME and the usual program folders. Tests point them elsewhere.
struct Places
{
    QString home;
    QString xdgConfigHome;      // empty: home + "/.config"
    QStringList programFolders; // folders that may hold Thunderbird's application.ini

    static Places fromEnvironment();
};

// The folders that may hold profiles.ini, in the order they are tried.
QStringList profileRoots(const Places &places);

struct Profile
{
    QString root;      // the folder of profiles.ini
    QString folder;    // the profile folder
    QString prefsPath; // folder + "/prefs.js"
    QString version;   // e.g. "153.9.0"; empty when unknown
};

// The default profile of the first root that has a profiles.ini: the one its
// [Install...] section names, else the one marked Default=1, else the only
// one. Nothing when no root has one or the file names no usable profile;
// *why then says what was missing.
std::optional<Profile> findDefaultProfile(const Places &places, QString *why = nullptr);

// Thunderbird's version: [App] Version of its application.ini (the program
// folder the profile last ran from first), else the profile's
// compatibility.ini LastVersion up to its '_'.
QString thunderbirdVersion(const Places &places, const QString &profileFolder);

// The id of the Thunderbird process that holds the profile, or 0 when none
// does. The profile's "lock" link names the holder ("host:+pid"), which must
// be a live Thunderbird in the process table; a held lock on ".parentlock"
// (also across process namespaces, as in a sandbox) counts too, with -1
// when its holder cannot be named.
qint64 profileHolder(const QString &profileFolder);

// The keys among wanted that the profile's user.js sets: Thunderbird applies
// user.js over prefs.js at every start, so a change of such a key would not
// hold.
QByteArrayList userJsOverrides(const QString &profileFolder, const QByteArrayList &wanted);

} // namespace kv::thunderbird
