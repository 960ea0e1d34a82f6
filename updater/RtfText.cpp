#include "RtfText.h"

#include "UTF8Decoder.h"

#include <QSet>
#include <QStringDecoder>

namespace {

// One byte of the maker's code page (Windows-1252).
QChar cp1252(uchar c)
{
    if (c < 0x80)
        return QChar(c);
    QStringDecoder windows("windows-1252");
    if (!windows.isValid())
        return QChar(c);
    const QString text = windows.decode(QByteArray(1, char(c)));
    return text.isEmpty() ? QChar(QChar::ReplacementCharacter) : text.at(0);
}

// Groups whose content is not text.
bool isSkippedDestination(const QByteArray &word)
{
    static const QSet<QByteArray> words = {
        "fonttbl", "colortbl", "stylesheet", "info", "pict", "header", "headerl", "headerr", "headerf",
        "footer", "footerl", "footerr", "footerf", "listtable", "listoverridetable", "rsidtbl", "generator",
        "xmlnstbl", "themedata", "colorschememapping", "latentstyles", "datastore", "object", "fldinst",
        "filetbl", "revtbl", "pntext", "pntxta", "pntxtb", "footnote", "bkmkstart", "bkmkend",
    };
    return words.contains(word);
}

struct Group
{
    bool skip = false;
    int unicodeSkip = 1; // characters that stand in for each \uN
};

class RtfReader
{
public:
    explicit RtfReader(const QByteArray &data) : m_data(data) {}

    QString read()
    {
        m_groups.append(Group{});
        while (m_pos < m_data.size()) {
            const char c = m_data.at(m_pos++);
            switch (c) {
            case '{':
                m_groups.append(m_groups.last());
                m_groupStart = true;
                continue;
            case '}':
                if (m_groups.size() > 1)
                    m_groups.removeLast();
                break;
            case '\\':
                controlWord();
                break;
            case '\r':
            case '\n':
                break;
            default:
                emitChar(cp1252(uchar(c)));
            }
            m_groupStart = false;
        }
        return m_text;
    }

private:
    void emitChar(QChar c)
    {
        if (m_pendingSkip > 0) {
            --m_pendingSkip;
            return;
        }
        if (!m_groups.last().skip)
            m_text += c;
    }

    void controlWord()
    {
        const bool atGroupStart = m_groupStart;
        m_groupStart = false;
        if (m_pos >= m_data.size())
            return;
        const char c = m_data.at(m_pos);
        if (!std::isalpha(uchar(c))) {
            ++m_pos;
            controlSymbol(c, atGroupStart);
            return;
        }
        QByteArray word;
        while (m_pos < m_data.size() && std::isalpha(uchar(m_data.at(m_pos))))
            word += m_data.at(m_pos++);
        bool hasParam = false;
        int param = 0;
        bool negative = false;
        if (m_pos < m_data.size() && m_data.at(m_pos) == '-') {
            negative = true;
            ++m_pos;
        }
        while (m_pos < m_data.size() && std::isdigit(uchar(m_data.at(m_pos)))) {
            hasParam = true;
            param = param * 10 + (m_data.at(m_pos++) - '0');
            if (param > 1000000)
                param = 1000000;
        }
        if (negative)
            param = -param;
        // One blank ends a control word and belongs to it.
        if (m_pos < m_data.size() && m_data.at(m_pos) == ' ')
            ++m_pos;
        apply(word, hasParam, param, atGroupStart);
    }

    void controlSymbol(char c, bool atGroupStart)
    {
        switch (c) {
        case '\\':
        case '{':
        case '}':
            emitChar(QLatin1Char(c));
            break;
        case '~':
            emitChar(QChar(0x00A0));
            break;
        case '_':
            emitChar(QLatin1Char('-'));
            break;
        case '*':
            // An optional destination: nothing this reader knows.
            if (atGroupStart)
                m_groups.last().skip = true;
            break;
        case '\'': {
            const QByteArray hex = m_data.mid(m_pos, 2);
            m_pos += hex.size();
            bool ok = false;
            const uint value = hex.toUInt(&ok, 16);
            if (ok && hex.size() == 2)
                emitChar(cp1252(uchar(value)));
            break;
        }
        case '\r':
        case '\n':
            newLine(); // "\" before a line break is a \par
            break;
        default:
            break;
        }
    }

    void newLine()
    {
        m_pendingSkip = 0;
        emitChar(QLatin1Char('\n'));
    }

    void apply(const QByteArray &word, bool hasParam, int param, bool atGroupStart)
    {
        if (atGroupStart && isSkippedDestination(word)) {
            m_groups.last().skip = true;
        } else if (word == "par" || word == "line" || word == "sect" || word == "page") {
            newLine();
        } else if (word == "tab") {
            emitChar(QLatin1Char('\t'));
        } else if (word == "uc" && hasParam) {
            m_groups.last().unicodeSkip = std::max(0, param);
        } else if (word == "u" && hasParam) {
            m_pendingSkip = 0;
            emitChar(QChar(char16_t(param < 0 ? param + 65536 : param)));
            m_pendingSkip = m_groups.last().unicodeSkip;
        } else if (word == "emdash") {
            emitChar(QChar(0x2014));
        } else if (word == "endash") {
            emitChar(QChar(0x2013));
        } else if (word == "lquote") {
            emitChar(QChar(0x2018));
        } else if (word == "rquote") {
            emitChar(QChar(0x2019));
        } else if (word == "ldblquote") {
            emitChar(QChar(0x201C));
        } else if (word == "rdblquote") {
            emitChar(QChar(0x201D));
        } else if (word == "bullet") {
            emitChar(QChar(0x2022));
        }
    }

    const QByteArray &m_data;
    qsizetype m_pos = 0;
    QList<Group> m_groups;
    QString m_text;
    bool m_groupStart = false;
    int m_pendingSkip = 0;
};

} // namespace

bool IsRtf(const QByteArray &data)
{
    return data.startsWith("{\\rtf");
}

QString RtfToText(const QByteArray &data)
{
    if (IsRtf(data))
        return RtfReader(data).read();
    QString text = TUTF8Decoder::HeaderText(data);
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return text;
}
