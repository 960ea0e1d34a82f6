#include "SkinManager.h"

namespace kv {

SkinManager::SkinManager(QObject *parent) : QObject(parent) {}

void SkinManager::SetSkinName(const QString &name)
{
    m_skinName = name;
    emit AfterChange();
}

} // namespace kv
