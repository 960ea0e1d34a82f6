#pragma once
// The files one step of work replaced, each with what it held before, so
// that the step can be undone as a whole. The step opens a ChangedFiles;
// while it is open it is the current one, and every writer that takes part
// records each file it replaces into it without being handed it. At the end
// the step either puts every file back or keeps the change; either way the
// copies the writers kept beside the files go.

#include <QByteArray>
#include <QList>
#include <QString>

namespace kv {

class ChangedFiles
{
public:
    ChangedFiles();
    // Ends the scope; the files stay as they are.
    ~ChangedFiles();
    ChangedFiles(const ChangedFiles &) = delete;
    ChangedFiles &operator=(const ChangedFiles &) = delete;

    // Records into the current one, when there is one, a file just replaced:
    // what it held before, and the copy of that the writer keeps beside it
    // (empty for none). A file recorded twice keeps its first content.
    static void record(const QString &path, const QByteArray &original, const QString &copyPath = {});
    // Records a file just made where there was none: putting back removes it.
    static void recordNew(const QString &path);

    bool isEmpty() const { return m_files.isEmpty(); }
    // Every file as it was before, the last one recorded first. False, with
    // the reason, when one could not be written: its copy then stays.
    bool putBack(QString *error = nullptr);
    // The change stands: the copies go.
    void keep();

private:
    struct File
    {
        QString path;
        QByteArray original;
        QString copyPath;
        bool existed = true;
    };
    static void add(File file);
    QList<File> m_files;
    ChangedFiles *m_outer = nullptr;
};

} // namespace kv
