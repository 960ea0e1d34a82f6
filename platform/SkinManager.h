#pragma once
// The programs' skin: a skin name out of the skins folder. Nothing is drawn
// differently yet; the name is kept exactly as the settings give it, and
// every applied name is announced, so that the owner can store it.

#include <QObject>
#include <QString>

namespace kv {

inline constexpr const char *DefaultSkinName = "Desert";
inline constexpr const char *SkinsFolderName = "Skins";

class SkinManager : public QObject
{
    Q_OBJECT
public:
    explicit SkinManager(QObject *parent = nullptr);

    QString SkinName() const { return m_skinName; }
    // Applies the skin and emits AfterChange, also when the name is the one
    // applied already (the skin is then loaded anew).
    void SetSkinName(const QString &name);

    QString SkinsFolder() const { return m_skinsFolder; }
    void SetSkinsFolder(const QString &folder) { m_skinsFolder = folder; }

signals:
    void AfterChange();

private:
    QString m_skinName = QString::fromLatin1(DefaultSkinName);
    QString m_skinsFolder = QString::fromLatin1(SkinsFolderName);
};

} // namespace kv
