#pragma once
// The registry of the Windows mail programs, which run under Wine: the
// prefix's "user.reg" (the current user's keys) and "system.reg" (the
// machine's), plain text files in Wine's own format.
//
// Reading never changes a file. Changes are kept in memory until flush(),
// which writes each changed file in one atomic replace, keeps the original
// beside it ("<file>.kvbackup") until dropBackups() or restoreBackups(), and
// refuses while a Wine server of the prefix runs (Wine keeps the registry in
// memory and would overwrite the change when it ends). A file that does not
// parse is refused as damaged: nothing in it is read and it is never written.
// Every line that no change touches is written back byte for byte.
//
// Registry mirrors the class library's registry object: a root key, a current
// key opened by path ("\" first: from the root; else below the current key),
// and typed values of the current key. Key and value names match without
// regard to letter case.

#include "Exceptions.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

#include <memory>

namespace kv {

// A registry file that cannot be read, is damaged, or cannot be written.
KV_DECLARE_EXCEPTION(ERegistryException, Exception)

// The Wine prefix of the current user: WINEPREFIX, or ~/.wine.
class WinePrefix
{
public:
    explicit WinePrefix(QString path);
    static WinePrefix fromEnvironment();

    const QString &path() const { return m_path; }
    // The prefix holds a registry.
    bool exists() const;
    QString userRegistryFile() const;
    QString systemRegistryFile() const;

    // Whether a Wine server of this prefix runs: the lock in its folder is
    // held, or its socket stands in a folder without a lock. The server
    // stops taking connections some time before it saves the registry and
    // ends, but holds the lock until it has ended.
    bool serverRunning() const;
    // The folders ("server-<device>-<inode>") where a server of this prefix
    // keeps its socket and lock: Wine's own under /tmp/.wine-<uid>, and the
    // one Debian's Wine makes under $TMPDIR or /tmp by the random name the
    // prefix's "wineserver" file holds; and the working folder of any of the
    // user's processes that bears the folder's name, as a running server's
    // does wherever its TMPDIR put it. Tests stand in a server there.
    QStringList serverFolders() const;

    // A Windows path ("C:\Program Files\x.ini") as a Linux path through the
    // prefix's dosdevices. Components are matched without regard to letter
    // case when the exact name does not exist, as Wine does. Empty for a
    // path without a drive letter, an unmapped drive, or one with "..".
    QString toLinuxPath(const QString &windowsPath) const;
    // A Linux path as Windows sees it: through the drive whose target holds
    // it (the longest match), else empty.
    QString toWindowsPath(const QString &linuxPath) const;

private:
    QString m_path;
};

enum class RegDataType { None, String, ExpandString, MultiString, DWord, Binary, Other };

enum class RegRoot { CurrentUser, LocalMachine };

class RegistryHive;

class Registry
{
public:
    explicit Registry(WinePrefix prefix = WinePrefix::fromEnvironment());
    ~Registry();
    Registry(const Registry &) = delete;
    Registry &operator=(const Registry &) = delete;

    const WinePrefix &prefix() const { return m_prefix; }

    void setRootKey(RegRoot root);
    RegRoot rootKey() const { return m_root; }
    // The current key, "\"-separated, without a leading "\"; empty is the root.
    const QString &currentPath() const { return m_current; }

    // Makes the key the current key. Without canCreate a missing key is not
    // opened (false). A missing or damaged file opens no key; a damaged one
    // also sets lastError().
    bool openKey(const QString &key, bool canCreate = false);
    void closeKey();
    bool keyExists(const QString &key);
    bool deleteKey(const QString &key);

    // Names of the current key's sub-keys, as spelled in the file.
    QStringList getKeyNames();
    QStringList getValueNames();
    bool hasSubKeys();

    bool valueExists(const QString &name);
    RegDataType getDataType(const QString &name);
    // Size of the data in bytes as Windows counts it (strings in UTF-16 with
    // their terminating zero); -1 when the value does not exist.
    int getDataSize(const QString &name);

    // These raise ERegistryException when the value is missing or has
    // another type.
    QString readString(const QString &name);
    int readInteger(const QString &name);
    QByteArray readBinaryData(const QString &name);

    // The raw data of a value of any type: strings as UTF-16LE with their
    // terminating zero, DWORDs as four bytes little endian.
    QByteArray readRaw(const QString &name, RegDataType *type = nullptr);

    // These raise ERegistryException when no key is open.
    void writeString(const QString &name, const QString &value);
    void writeExpandString(const QString &name, const QString &value);
    void writeInteger(const QString &name, int value);
    void writeBinaryData(const QString &name, const QByteArray &data);
    bool deleteValue(const QString &name);

    // Whether changes wait for flush().
    bool isModified() const;
    // Writes every changed file. False, with lastError(), when a file cannot
    // be written, a Wine server of the prefix runs, or the file changed on
    // disk since it was read; the changes then stay pending.
    bool flush();
    // Drops pending changes and reads the files again at the next access.
    void discardChanges();
    // Removes the originals kept by the last flush.
    void dropBackups();
    // Puts the originals kept by the last flush back in place.
    bool restoreBackups();

    QString lastError() const { return m_lastError; }
    // What the refusal while Wine runs asks the user to do once the Windows
    // programs are closed ("apply again" unless set).
    void setRetryAdvice(const QString &advice) { m_retryAdvice = advice; }

private:
    RegistryHive *hive(RegRoot root);
    RegistryHive *currentHive() { return hive(m_root); }
    QString resolve(const QString &key) const;
    RegistryHive &writableHive();

    WinePrefix m_prefix;
    RegRoot m_root = RegRoot::CurrentUser;
    QString m_current;
    bool m_open = false;
    std::unique_ptr<RegistryHive> m_user;
    std::unique_ptr<RegistryHive> m_machine;
    QStringList m_backups;
    QString m_lastError;
    QString m_retryAdvice = QStringLiteral("apply again");
};

// One registry file.
class RegistryHive
{
public:
    struct Value
    {
        QString name; // empty: the key's default value ("@")
        RegDataType type = RegDataType::None;
        quint32 rawType = 0; // the Windows type number
        QByteArray data; // as readRaw gives it
    };

    // Parses the text; false with *error for a damaged file.
    bool parse(const QByteArray &text, QString *error);
    QByteArray serialize() const;

    bool keyExists(const QString &path) const;
    QStringList subKeys(const QString &path) const;
    QList<Value> values(const QString &path) const;
    const Value *value(const QString &path, const QString &name) const;
    // The key is created (as an empty block at the end) when missing.
    void setValue(const QString &path, const Value &value);
    bool deleteValue(const QString &path, const QString &name);
    void createKey(const QString &path);
    bool deleteKey(const QString &path);

    bool modified = false;
    bool loaded = false;
    QString fileName;
    // What the file was when it was read, to refuse writing over a newer one.
    QByteArray original;

private:
    struct Entry
    {
        QByteArrayList lines; // as in the file, without line ends
        bool isValue = false;
        Value value;
    };
    struct Key
    {
        QString path;
        QByteArray header; // "[...] stamp"
        QList<Entry> entries; // values, metadata and blank lines in file order
    };

    int findKey(const QString &path) const;
    static QByteArrayList formatValue(const Value &value);

    QByteArrayList m_head; // lines before the first key
    QList<Key> m_keys;
    QByteArray m_eol = "\n";
};

} // namespace kv
