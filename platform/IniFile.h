#pragma once
// INI files with the semantics the stored settings rely on: sections and keys
// match without regard to letter case, keys may hold blanks, values are read
// trimmed and unquoted, a missing key gives the caller's default. The lines of
// an existing file, junk included, keep their order; a write replaces only its
// own line. Every write reaches the file at once (atomically, under a lock
// between processes), unless a Batch groups several writes into one save; every
// read sees the file as it is on disk now.

#include <QByteArrayList>
#include <QString>
#include <QStringList>

#include <functional>

#include <sys/types.h>

namespace kv {

class IniFile
{
public:
    explicit IniFile(QString path);
    ~IniFile();
    IniFile(const IniFile &) = delete;
    IniFile &operator=(const IniFile &) = delete;

    const QString &fileName() const { return m_path; }

    QString readString(const QString &section, const QString &key, const QString &def = {});
    // Decimal, or hexadecimal with "$" or "0x"; anything else gives def.
    int readInteger(const QString &section, const QString &key, int def);
    // An integer; any value other than 0 is true.
    bool readBool(const QString &section, const QString &key, bool def);
    // '.' is the decimal point whatever the locale.
    double readFloat(const QString &section, const QString &key, double def);

    // Section names in file order, each once.
    QStringList readSections();
    // Key names of a section in file order.
    QStringList readSection(const QString &section);
    // "key=value" of each key of a section.
    QStringList readSectionValues(const QString &section);
    bool sectionExists(const QString &section);
    bool valueExists(const QString &section, const QString &key);

    bool writeString(const QString &section, const QString &key, const QString &value);
    bool writeInteger(const QString &section, const QString &key, int value);
    bool writeBool(const QString &section, const QString &key, bool value);
    bool writeFloat(const QString &section, const QString &key, double value);
    bool deleteKey(const QString &section, const QString &key);
    bool eraseSection(const QString &section);

    // Why the last write failed.
    QString lastError() const { return m_lastError; }
    // Why the file, which is there, could not be read at the last read; empty
    // when it was read or is missing. Such a file reads as empty and every
    // write to it fails.
    QString readError() const { return m_readError; }

    // Groups writes: the file is read once at the start, locked, and saved
    // once at the end.
    class Batch
    {
    public:
        explicit Batch(IniFile &ini);
        ~Batch();
        Batch(const Batch &) = delete;
        Batch &operator=(const Batch &) = delete;
        bool commit();

    private:
        IniFile &m_ini;
        bool m_done = false;
    };

private:
    struct Stamp
    {
        bool exists = false;
        qint64 size = 0;
        qint64 mtimeNs = 0;
        ino_t inode = 0;
        bool operator==(const Stamp &) const = default;
    };

    Stamp currentStamp() const;
    void refresh();
    bool save();
    bool modify(const std::function<bool()> &change);
    // The key and value of each key line of a section, in file order.
    QList<std::pair<QByteArray, QByteArray>> sectionEntries(const QString &section);
    int findSection(const QString &section) const;
    int findKey(int sectionLine, const QString &key) const;
    int sectionEnd(int sectionLine) const;

    QString m_path;
    QByteArrayList m_lines;
    QByteArray m_eol = "\r\n";
    bool m_endsWithEol = true;
    Stamp m_stamp;
    bool m_loaded = false;
    int m_batchDepth = 0;
    bool m_batchDirty = false;
    class FileLock *m_batchLock = nullptr;
    QString m_lastError;
    QString m_readError;
};

} // namespace kv
