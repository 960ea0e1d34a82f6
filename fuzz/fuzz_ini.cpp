// INI files as the programs read them (the settings, the accounts, the
// recruitment file): whatever the file holds, a value written reads back as
// written and every other value reads as before.
#include "FuzzInput.h"
#include "IniFile.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

using kv::IniFile;

namespace {

// A value as the file can hold it: one line, trimmed, not in quotes.
QByteArray storable(QByteArray value)
{
    value.replace('\r', ' ').replace('\n', ' ').replace('\0', ' ');
    value = value.trimmed();
    while (value.startsWith('"') || value.startsWith('\''))
        value.remove(0, 1);
    return value.trimmed();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static QTemporaryDir folder;
    kvfuzz::Input input(data, size);
    const quint8 valueLength = input.byte() % 32;
    QByteArray value;
    for (int i = 0; i < valueLength; ++i)
        value += char(input.byte());
    value = storable(value);
    const QByteArray text = input.rest();

    const QString path = folder.filePath(QStringLiteral("fuzz.ini"));
    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(text);
    }
    IniFile ini(path);
    struct rEntry
    {
        QString section, key, value;
    };
    QList<rEntry> before;
    const QStringList sections = ini.readSections();
    for (const QString &section : sections) {
        KV_FUZZ_CHECK(ini.sectionExists(section));
        for (const QString &key : ini.readSection(section)) {
            KV_FUZZ_CHECK(ini.valueExists(section, key));
            before.append({section, key, ini.readString(section, key)});
            (void)ini.readInteger(section, key, 7);
            (void)ini.readFloat(section, key, 0.5);
        }
        (void)ini.readSectionValues(section);
        if (before.size() > 200)
            break;
    }

    const QString section = QStringLiteral("Fuzz");
    const QString key = QStringLiteral("Value");
    const QString written = QString::fromUtf8(value);
    KV_FUZZ_CHECK(ini.writeString(section, key, written));
    KV_FUZZ_CHECK(ini.readString(section, key) == written);
    for (const rEntry &entry : std::as_const(before)) {
        if (entry.section.compare(section, Qt::CaseInsensitive) == 0 && entry.key.compare(key, Qt::CaseInsensitive) == 0)
            continue;
        KV_FUZZ_CHECK(ini.readString(entry.section, entry.key) == entry.value);
    }
    return 0;
}
