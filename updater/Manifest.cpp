#include "Manifest.h"

#include <QRegularExpression>

TManifest ParseManifest(const QString &text)
{
    TManifest manifest;
    const QStringList lines = text.split(QLatin1Char('\n'));
    int i = 0;
    for (; i < lines.size(); ++i) {
        const QString line = lines.at(i);
        if (line.trimmed().isEmpty())
            break;
        TManifestLine entry;
        entry.ProgramId = line.section(QLatin1Char(';'), 0, 0).trimmed();
        entry.Version = line.section(QLatin1Char(';'), 1, 1).trimmed();
        entry.FileName = line.section(QLatin1Char(';'), 2).trimmed();
        manifest.Lines.append(entry);
    }
    if (i < lines.size())
        manifest.News = lines.mid(i + 1).join(QLatin1Char('\n'));
    return manifest;
}

int CompareVersions(const QString &a, const QString &b)
{
    const QStringList left = a.trimmed().split(QLatin1Char('.'));
    const QStringList right = b.trimmed().split(QLatin1Char('.'));
    for (qsizetype i = 0; i < std::max(left.size(), right.size()); ++i) {
        const QString l = i < left.size() ? left.at(i).trimmed() : QStringLiteral("0");
        const QString r = i < right.size() ? right.at(i).trimmed() : QStringLiteral("0");
        bool lNumber = false;
        bool rNumber = false;
        const qulonglong ln = l.toULongLong(&lNumber);
        const qulonglong rn = r.toULongLong(&rNumber);
        if (lNumber && rNumber) {
            if (ln != rn)
                return ln < rn ? -1 : 1;
            continue;
        }
        const int byText = QString::compare(l, r, Qt::CaseInsensitive);
        if (byText != 0)
            return byText < 0 ? -1 : 1;
    }
    return 0;
}

bool IsUpdatableFileName(const QString &name)
{
    static const QRegularExpression plain(QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9_-][A-Za-z0-9._-]{0,127}")));
    if (!plain.match(name).hasMatch())
        return false;
    static const QStringList dataEndings = {
        QStringLiteral(".ini"), QStringLiteral(".lst"), QStringLiteral(".pvw"), QStringLiteral(".vmg"),
        QStringLiteral(".wf"),  QStringLiteral(".sig"), QStringLiteral(".lock"),
    };
    for (const QString &ending : dataEndings) {
        if (name.endsWith(ending, Qt::CaseInsensitive))
            return false;
    }
    static const QStringList dataFiles = {
        QStringLiteral("ErrorLog.txt"),
        QStringLiteral("recruit-1.txt"),
        QStringLiteral("Information.rtf"),
    };
    return !dataFiles.contains(name, Qt::CaseInsensitive);
}

TFetchPlan PlanFetch(const TManifest &manifest, const QString &programId, const QString &currentVersion, bool force)
{
    TFetchPlan plan;
    for (const TManifestLine &line : manifest.Lines) {
        if (QString::compare(line.ProgramId, programId, Qt::CaseInsensitive) != 0)
            continue;
        plan.ManifestVersion = line.Version;
        if (plan.ReleaseVersion.isEmpty() || CompareVersions(line.Version, plan.ReleaseVersion) > 0)
            plan.ReleaseVersion = line.Version;
        if (!force && CompareVersions(line.Version, currentVersion) <= 0)
            continue;
        if (line.FileName.isEmpty())
            continue;
        if (!IsUpdatableFileName(line.FileName)) {
            plan.Refused.append(line.FileName);
            continue;
        }
        if (!plan.Files.contains(line.FileName, Qt::CaseInsensitive)) {
            plan.Files.append(line.FileName);
            plan.Versions.append(line.Version);
        }
    }
    return plan;
}
