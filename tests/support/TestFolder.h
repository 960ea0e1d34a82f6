#pragma once
// A program folder, runtime folder and user's home of a test's own:
// KESTRELVANE_HOME, XDG_RUNTIME_DIR, HOME, WINEPREFIX and the XDG folders
// point at temporary folders for the object's life, so tests running side
// by side never see each other's files, flags or windows, and never the
// real user's.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QTemporaryDir>

#include <memory>

namespace kvtest {

class TestFolder
{
public:
    TestFolder();
    ~TestFolder();
    bool isValid() const { return m_home.isValid() && m_runtime.isValid(); }
    QString path() const { return m_home.path(); }
    QString runtimePath() const { return m_runtime.path(); }
    // The user's home; the Wine prefix is its ".wine" (not created).
    QString userHome() const { return m_user.path(); }
    QString winePrefix() const { return m_user.path() + QStringLiteral("/.wine"); }
    QString file(const QString &name) const { return m_home.filePath(name); }
    QByteArray read(const QString &name) const;
    bool write(const QString &name, const QByteArray &data) const;
    // A folder for stand-ins of the product's programs, taken (in test
    // builds) as the folder beside the running executable, by this process
    // and the programs it starts, for the object's life. Made at the first
    // call.
    QString programsPath();
    // Takes that folder to be this one (the usual install: the programs
    // beside their data) or another.
    void setProgramsPath(const QString &path);
    // An executable stand-in there.
    bool writeProgram(const QString &name, const QByteArray &script);

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    QTemporaryDir m_user;
    std::unique_ptr<QTemporaryDir> m_programs;
    QString m_programsPath;
    struct Saved
    {
        const char *name;
        bool had;
        QByteArray value;
    };
    QList<Saved> m_saved;
};

// Folders of the built programs and test helpers (set by CTest).
QString binDir();
QString testBinDir();
QString sourceDir();

} // namespace kvtest
