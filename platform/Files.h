#pragma once
// File helpers that every stored file of the product goes through.

#include <QByteArray>
#include <QFileDevice>
#include <QString>

#include <functional>

#include <sys/types.h>

namespace kv {

// Files the programs create are their user's alone, as mail programs keep
// their profiles; a file that exists keeps its mode.
constexpr QFileDevice::Permissions OwnerOnlyFile = QFileDevice::ReadOwner | QFileDevice::WriteOwner;
constexpr mode_t OwnerOnlyFileMode = 0600;
constexpr mode_t OwnerOnlyFolderMode = 0700;

// Writes the whole file through a temporary file in the same folder, every
// write, the flush and the sync checked, then renamed over the old one and
// the folder synced: a full disk or a crash leaves the old file or the new
// one, never half of one. Returns false and sets *error on failure.
bool writeFileAtomically(const QString &path, const QByteArray &data, QString *error = nullptr);

// Appends data with one write, synced to disk. A write that fails part way
// is cut off again, so the file holds its old content or all of data, never
// a piece of it. A new file is made owner-only. The error log itself passes
// report = false: its own failure is told nowhere.
bool appendToFile(const QString &path, const QByteArray &data, QString *error = nullptr, bool report = true);

// Makes the folder and any missing folders above it, each new one its
// owner's alone; folders that exist keep their mode.
bool makeFolders(const QString &path);

// Told of a kept file that could not be written (path, and why), once until
// a write of that file succeeds again. Each program sets what the user sees;
// without one the failure goes to the program folder's error log.
using WriteFailureHandler = std::function<void(const QString &path, const QString &why)>;
void setWriteFailureHandler(WriteFailureHandler handler);
// The error log's line for such a failure.
QString writeFailureText(const QString &path, const QString &why);

// The same for a copy kept beside a file: it has the given mode from its
// first byte on, and a link standing at path is replaced, not followed.
bool writeFileCopy(const QString &path, const QByteArray &data, QFileDevice::Permissions mode, QString *error = nullptr);

enum class ReadStatus { Ok, Missing, Failed };

// No file the programs read comes near this: a Wine registry of a much used
// prefix is some tens of megabytes.
constexpr qint64 MaxReadFileSize = qint64(256) * 1024 * 1024;

// Reads a whole file. A missing file is not a failure (Missing, empty data);
// one that exists but cannot be read is (Failed, with *error saying why,
// without the path). Only a regular file (a link to one is followed) of at
// most maxSize bytes is read: a pipe would wait for ever for a writer and a
// device would never end.
ReadStatus readWholeFile(const QString &path, QByteArray *data, QString *error = nullptr,
                         qint64 maxSize = MaxReadFileSize);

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
