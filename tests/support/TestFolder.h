#pragma once
// A program folder and runtime folder of a test's own: KESTRELVANE_HOME and
// XDG_RUNTIME_DIR point at temporary folders for the object's life, so tests
// running side by side never see each other's files, flags or windows.

#include <QByteArray>
#include <QString>
#include <QTemporaryDir>

namespace kvtest {

class TestFolder
{
public:
    TestFolder();
    ~TestFolder();
    bool isValid() const { return m_home.isValid() && m_runtime.isValid(); }
    QString path() const { return m_home.path(); }
    QString runtimePath() const { return m_runtime.path(); }
    QString file(const QString &name) const { return m_home.filePath(name); }
    QByteArray read(const QString &name) const;
    bool write(const QString &name, const QByteArray &data) const;

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime;
    QByteArray m_oldHome;
    QByteArray m_oldRuntime;
    bool m_hadHome = false;
    bool m_hadRuntime = false;
};

// Folders of the built programs and test helpers (set by CTest).
QString binDir();
QString testBinDir();
QString sourceDir();

} // namespace kvtest
