#include "MailProgramFile.h"

#include "ChangedFiles.h"
#include "Files.h"
#include "WFAccounts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <sys/stat.h>
#include <unistd.h>

namespace {

// No settings file of these programs comes near this size.
constexpr qint64 MaxSettingsFileSize = 16 * 1024 * 1024;

const char BackupSuffix[] = ".kvbackup";

bool inside(const QString &path, const QString &folder)
{
    if (folder.isEmpty())
        return false;
    return path.startsWith(folder == QLatin1String("/") ? folder : folder + QLatin1Char('/'));
}

} // namespace

void RefuseProxyAsOriginal(const rAccountVars &Planned)
{
    if (RecordsProxyAsOriginal(Planned))
        throw EMailProgramRefused(QStringLiteral("The eMail Account: %1\r\nalready points at Kestrelvane (LOCALHOST or a "
                                                 "proxy port), so its own servers are unknown. Restore them in the mail "
                                                 "program first.")
                                      .arg(Planned.AccountName));
}

QString CheckMailProgramFile(const kv::WinePrefix &prefix, const QString &linuxPath)
{
    if (linuxPath.isEmpty() || !QFileInfo::exists(linuxPath))
        return {};
    const QString canonical = QFileInfo(linuxPath).canonicalFilePath();
    const QString prefixFolder = QFileInfo(prefix.path()).canonicalFilePath();
    const QString home = QFileInfo(QDir::homePath()).canonicalFilePath();
    if (canonical.isEmpty() || !(inside(canonical, prefixFolder) || inside(canonical, home)))
        throw EMailProgramRefused(
            QStringLiteral("%1 lies outside the Wine prefix and your home folder; Kestrelvane does not change it.")
                .arg(linuxPath));
    struct stat info;
    if (::stat(QFile::encodeName(canonical).constData(), &info) != 0 || !S_ISREG(info.st_mode))
        throw EMailProgramRefused(QStringLiteral("%1 is not a regular file; Kestrelvane does not change it.").arg(canonical));
    if (info.st_uid != ::getuid())
        throw EMailProgramRefused(QStringLiteral("%1 belongs to another user; Kestrelvane does not change it.").arg(canonical));
    return canonical;
}

QString ResolveMailProgramFile(const kv::WinePrefix &prefix, const QString &windowsPath)
{
    QString path = windowsPath;
    path.replace(QLatin1Char('/'), QLatin1Char('\\'));
    if (path.split(QLatin1Char('\\')).contains(QLatin1String("..")))
        throw EMailProgramRefused(
            QStringLiteral("The path %1 leads out of its folder with \"..\"; Kestrelvane does not follow it.").arg(windowsPath));
    return CheckMailProgramFile(prefix, prefix.toLinuxPath(path));
}

void TMailProgramText::Load(const QString &path)
{
    m_path = path;
    Lines.clear();
    Ends.clear();
    QString error;
    if (kv::readWholeFile(path, &m_original, &error, MaxSettingsFileSize) != kv::ReadStatus::Ok)
        throw EMailProgramRefused(QStringLiteral("%1 cannot be read: %2; it was not changed.")
                                      .arg(path, error.isEmpty() ? QStringLiteral("it is missing") : error));
    if (m_original.contains('\0'))
        throw EMailProgramRefused(QStringLiteral("%1 is not a text file (it holds character 0); it was not changed.").arg(path));
    const QByteArray &text = m_original;
    qsizetype start = 0;
    while (start < text.size()) {
        qsizetype end = start;
        while (end < text.size() && text[end] != '\r' && text[end] != '\n')
            ++end;
        Lines.append(text.mid(start, end - start));
        qsizetype next = end;
        if (next < text.size() && text[next] == '\r')
            ++next;
        if (next < text.size() && text[next] == '\n' && (next == end || text[end] == '\r'))
            ++next;
        Ends.append(text.mid(end, next - end));
        start = next;
    }
}

void TMailProgramText::UseCRLF()
{
    for (QByteArray &end : Ends)
        end = "\r\n";
    while (Ends.size() < Lines.size())
        Ends.append("\r\n");
}

QByteArray TMailProgramText::Text() const
{
    QByteArray text;
    for (qsizetype i = 0; i < Lines.size(); ++i)
        text += Lines[i] + (i < Ends.size() ? Ends[i] : QByteArray("\r\n"));
    return text;
}

void TMailProgramText::SaveAll(const QList<TMailProgramText *> &files)
{
    QList<TMailProgramText *> written;
    const auto undo = [&](const QString &why) {
        for (TMailProgramText *file : std::as_const(written))
            kv::writeFileAtomically(file->m_path, file->m_original);
        throw EMailProgramRefused(why);
    };
    for (TMailProgramText *file : files) {
        if (!file->Changed())
            continue;
        const QByteArray text = file->Text();
        QByteArray onDisk;
        QString error;
        if (kv::readWholeFile(file->m_path, &onDisk, &error) != kv::ReadStatus::Ok || onDisk != file->m_original)
            undo(QStringLiteral("%1 changed while Kestrelvane was working on it; nothing was changed.").arg(file->m_path));
        if (!kv::writeFileAtomically(file->m_path + QLatin1String(BackupSuffix), file->m_original, &error))
            undo(QStringLiteral("The copy of %1 could not be written: %2. Nothing was changed.").arg(file->m_path, error));
        if (!kv::writeFileAtomically(file->m_path, text, &error)) {
            undo(QStringLiteral("%1 could not be written: %2. Nothing was changed.").arg(file->m_path, error));
        }
        written.append(file);
        kv::ChangedFiles::record(file->m_path, file->m_original, file->m_path + QLatin1String(BackupSuffix));
        if (kv::readWholeFile(file->m_path, &onDisk) != kv::ReadStatus::Ok || onDisk != text)
            undo(QStringLiteral("%1 does not read back as it was written; it was put back as it was.").arg(file->m_path));
    }
    for (TMailProgramText *file : files)
        file->m_original = file->Text();
}
