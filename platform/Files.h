#pragma once
// File helpers that every stored file of the product goes through.

#include <QByteArray>
#include <QFileDevice>
#include <QString>

namespace kv {

// Writes the whole file through a temporary file in the same folder, flushed
// to disk and renamed over the old one: a crash leaves the old file or the
// new one, never half of one. Returns false and sets *error on failure.
bool writeFileAtomically(const QString &path, const QByteArray &data, QString *error = nullptr);

// The same for a copy kept beside a file: it has the given mode from its
// first byte on, and a link standing at path is replaced, not followed.
bool writeFileCopy(const QString &path, const QByteArray &data, QFileDevice::Permissions mode, QString *error = nullptr);

enum class ReadStatus { Ok, Missing, Failed };

// Reads a whole file. A missing file is not a failure (Missing, empty data);
// one that exists but cannot be read is (Failed, with *error set).
ReadStatus readWholeFile(const QString &path, QByteArray *data, QString *error = nullptr);

// What tells one version of a file from the next, finer than a two-second
// file age: size, modification time in nanoseconds and inode (an atomic save
// always puts a new inode in place). A missing file has exists == false.
struct FileStamp
{
    bool exists = false;
    qint64 size = 0;
    qint64 modifiedNs = 0;
    // Moves also with the file's permissions, which the others do not show.
    qint64 changedNs = 0;
    quint64 inode = 0;
    quint64 device = 0;
    friend bool operator==(const FileStamp &, const FileStamp &) = default;
};

FileStamp fileStamp(const QString &path);

// An exclusive lock between processes on "<path>.lock", held for the
// object's life. Used around read-modify-write of shared files.
class FileLock
{
public:
    explicit FileLock(const QString &path);
    ~FileLock();
    FileLock(const FileLock &) = delete;
    FileLock &operator=(const FileLock &) = delete;
    bool isLocked() const { return m_fd >= 0; }

private:
    int m_fd = -1;
};

} // namespace kv
