// Wine's registry files as Configure reads and writes them: whatever parses
// is written back so that it parses the same, and a value set in it reads
// back as it was set.
#include "FuzzInput.h"
#include "Registry.h"

using kv::RegistryHive;

namespace {

// Every key below path, depth first, at most `limit` of them.
void collect(const RegistryHive &hive, const QString &path, QStringList &keys, int limit)
{
    for (const QString &name : hive.subKeys(path)) {
        if (keys.size() >= limit)
            return;
        const QString child = path.isEmpty() ? name : path + QLatin1Char('\\') + name;
        keys.append(child);
        collect(hive, child, keys, limit);
    }
}

bool sameValues(const QList<RegistryHive::Value> &a, const QList<RegistryHive::Value> &b)
{
    if (a.size() != b.size())
        return false;
    for (qsizetype i = 0; i < a.size(); ++i)
        if (a[i].name != b[i].name || a[i].type != b[i].type || a[i].rawType != b[i].rawType || a[i].data != b[i].data)
            return false;
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kvfuzz::Input input(data, size);
    const quint8 type = input.byte();
    const quint8 nameLength = input.byte() % 16;
    const quint8 dataLength = input.byte() % 64;
    QByteArray setName, setData;
    for (int i = 0; i < nameLength; ++i)
        setName += char(input.byte());
    for (int i = 0; i < dataLength; ++i)
        setData += char(input.byte());
    const QByteArray text = input.rest();

    RegistryHive hive;
    QString error;
    if (!hive.parse(text, &error))
        return 0;
    const QByteArray written = hive.serialize();
    RegistryHive again;
    KV_FUZZ_CHECK(again.parse(written, &error));
    KV_FUZZ_CHECK(again.serialize() == written);
    QStringList keys;
    collect(hive, QString(), keys, 200);
    for (const QString &key : std::as_const(keys))
        KV_FUZZ_CHECK(sameValues(hive.values(key), again.values(key)));

    // A value written by the program reads back as it was written.
    static const quint32 rawTypes[] = {1, 2, 7, 4, 3, 11};
    RegistryHive::Value value;
    value.name = QString::fromUtf8(setName);
    value.rawType = rawTypes[type % 6];
    value.data = setData;
    const QString path = QStringLiteral("Software\\Kestrelvane\\Fuzz");
    hive.setValue(path, value);
    const RegistryHive::Value *set = hive.value(path, value.name);
    KV_FUZZ_CHECK(set);
    const QByteArray changed = hive.serialize();
    RegistryHive reread;
    KV_FUZZ_CHECK(reread.parse(changed, &error));
    const RegistryHive::Value *back = reread.value(path, value.name);
    KV_FUZZ_CHECK(back);
    KV_FUZZ_CHECK(back->rawType == set->rawType && back->data == set->data);
    return 0;
}
