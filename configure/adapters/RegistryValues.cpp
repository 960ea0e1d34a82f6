#include "RegistryValues.h"

#include "MailProgramFile.h"
#include "Registry.h"

using kv::RegDataType;

QVariant ReadRegValue(kv::Registry &reg, const QString &name)
{
    if (reg.getDataSize(name) <= 0)
        return {};
    switch (reg.getDataType(name)) {
    case RegDataType::String:
        return reg.readString(name);
    case RegDataType::DWord:
        return reg.readInteger(name);
    case RegDataType::Binary: {
        const QByteArray data = reg.readBinaryData(name);
        if (data.size() > 256)
            throw kv::ERegistryException(QStringLiteral("Invalid data size for '%1'").arg(name));
        QString text;
        for (qsizetype i = 0; i < data.size(); i += 2)
            if (data[i] != 0)
                text.append(QChar(uchar(data[i])));
        return text;
    }
    default:
        return {};
    }
}

QString ReadRegText(kv::Registry &reg, const QString &name)
{
    return ReadRegValue(reg, name).toString();
}

QByteArray TextToWideBytes(const QString &text, int size)
{
    if (text.size() > size / 2)
        throw EMailProgramRefused(QStringLiteral("The mail program keeps this server in %1 bytes, too few for \"%2\"; "
                                                 "it was not changed.")
                                      .arg(size)
                                      .arg(text));
    QByteArray data(size, '\0');
    for (qsizetype i = 0; i < text.size(); ++i)
        data[2 * i] = char(text[i].unicode() & 0xff);
    return data;
}

int RegTextSize(kv::Registry &reg, const QString &name, const QString &text)
{
    const RegDataType type = reg.getDataType(name);
    if (type == RegDataType::String)
        return -1;
    return type == RegDataType::None ? int(2 * text.size()) : reg.getDataSize(name);
}

void WriteRegValue(kv::Registry &reg, const QString &name, const QVariant &value, int mode)
{
    switch (mode) {
    case rwText:
        reg.writeString(name, value.toString());
        break;
    case rwInteger:
        reg.writeInteger(name, value.toInt());
        break;
    case rwOwnType: {
        const QString text = value.toString();
        const int size = RegTextSize(reg, name, text);
        if (size < 0)
            reg.writeString(name, text);
        else
            reg.writeBinaryData(name, TextToWideBytes(text, size));
        break;
    }
    default:
        break;
    }
}
