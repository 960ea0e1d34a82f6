#pragma once
// The manifest at the top of "Information.rtf": its lines up to the first
// empty one, each ProgramId ";" Version ";" FileName; the text after the
// empty line is news for the user. Parsing only: nothing here touches files.

#include <QList>
#include <QString>
#include <QStringList>

struct TManifestLine
{
    QString ProgramId; // trimmed
    QString Version;   // trimmed
    QString FileName;  // the rest of the line after the second ';', trimmed
    friend bool operator==(const TManifestLine &, const TManifestLine &) = default;
};

struct TManifest
{
    QList<TManifestLine> Lines;
    // The text after the first empty line (empty when there is none).
    QString News;
};

// A line of blanks counts as empty. Without an empty line the whole text is
// manifest and there is no news.
TManifest ParseManifest(const QString &text);

// Compares versions field by field as numbers ("1.2.0" equals "1.2.0.0",
// "1.10" is above "1.9"); a field that is not a number is compared as text
// without regard to letter case. <0, 0, >0.
int CompareVersions(const QString &a, const QString &b);

// A file name the manifest may name: letters, digits, '.', '_' and '-' only,
// no leading '.', and none of the user's data files (lists, INI files,
// ".pvw", ".vmg", "Trust.WF", the error log, the manifest itself).
bool IsUpdatableFileName(const QString &name);

// What one update run fetches for the program.
struct TFetchPlan
{
    // Files to fetch, in manifest order, each once.
    QStringList Files;
    // The version of the line each file was planned from, beside Files:
    // the file's signature is checked for it.
    QStringList Versions;
    // The version of the program's last manifest line (empty without one).
    QString ManifestVersion;
    // The highest version of the program's lines: the release the manifest
    // offers (empty without one).
    QString ReleaseVersion;
    // Names of the program's lines that may not be fetched.
    QStringList Refused;
};

// The lines of the program id (compared without regard to case) whose
// version is newer than current, or every one of them when force is set.
TFetchPlan PlanFetch(const TManifest &manifest, const QString &programId, const QString &currentVersion, bool force);
