/*
 * Keeps the innermost open ChangedFiles in a file-level pointer. Each constructor puts itself
 * there and remembers the one it hides, and the destructor brings that one back, so the static
 * record and recordNew reach the current step's list without being handed it. Each path is listed
 * once, in recording order, and putBack or keep empties the list.
 */
#include "ChangedFiles.h"

#include "Files.h"

#include <QFile>
#include <QFileInfo>

namespace kv {

namespace {

// Only the GUI thread changes the mail programs' files.
ChangedFiles *s_current = nullptr;

} // namespace

// Files recorded while this one is open go to it alone, not to the one it hides.
ChangedFiles::ChangedFiles() : m_outer(s_current)
{
    s_current = this;
}

ChangedFiles::~ChangedFiles()
{
    s_current = m_outer;
}

void ChangedFiles::record(const QString &path, const QByteArray &original, const QString &copyPath)
{
    add({path, original, copyPath, true});
}

void ChangedFiles::recordNew(const QString &path)
{
    add({path, {}, {}, false});
}

void ChangedFiles::add(File file)
{
    if (!s_current)
        return;
    // A later record of the same path is dropped, so putting back restores the content from before
    // the first replacement.
    for (const File &known : std::as_const(s_current->m_files))
        if (known.path == file.path)
            return;
    s_current->m_files.append(std::move(file));
}

bool ChangedFiles::putBack(QString *error)
{
    bool ok = true;
    // Backwards, so later changes are undone before earlier ones.
    for (qsizetype i = m_files.size() - 1; i >= 0; --i) {
        const File &file = m_files.at(i);
        QString why;
        if (!file.existed) {
            QFile made(file.path);
            // A file that is already gone counts as put back.
            if (made.remove() || !QFileInfo(file.path).exists())
                continue;
            why = made.errorString();
        } else if (writeFileAtomically(file.path, file.original, &why)) {
            if (!file.copyPath.isEmpty())
                QFile::remove(file.copyPath);
            continue;
        }
        ok = false;
        if (!error)
            continue;
        QString text = QStringLiteral("%1 could not be put back as it was: %2.").arg(file.path, why);
        if (!file.copyPath.isEmpty())
            text += QStringLiteral(" What it held before is in %1.").arg(file.copyPath);
        *error += (error->isEmpty() ? QString() : QStringLiteral("\r\n")) + text;
    }
    m_files.clear();
    return ok;
}

void ChangedFiles::keep()
{
    for (const File &file : std::as_const(m_files))
        if (!file.copyPath.isEmpty())
            QFile::remove(file.copyPath);
    m_files.clear();
}

} // namespace kv
