#include "ApplicationTitle.h"

namespace kv {

namespace {
QString &title()
{
    static QString name;
    return name;
}
} // namespace

QString applicationTitle()
{
    return title();
}

void setApplicationTitle(const QString &name)
{
    title() = name;
}

} // namespace kv
