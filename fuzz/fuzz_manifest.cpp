// The update manifest at the top of "Information.rtf", RTF or plain text:
// what an update run would fetch is only ever a file it may replace, and
// versions compare consistently.
#include "FuzzInput.h"
#include "Manifest.h"
#include "RtfText.h"

namespace {

int sign(int n)
{
    return (n > 0) - (n < 0);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    kvfuzz::Input input(data, size);
    const bool force = input.flag();
    const QByteArray file = input.rest();
    const TManifest manifest = ParseManifest(RtfToText(file));
    for (const TManifestLine &line : manifest.Lines) {
        KV_FUZZ_CHECK(line.ProgramId == line.ProgramId.trimmed());
        KV_FUZZ_CHECK(line.Version == line.Version.trimmed());
        KV_FUZZ_CHECK(line.FileName == line.FileName.trimmed());
    }
    for (const TManifestLine &a : manifest.Lines) {
        KV_FUZZ_CHECK(CompareVersions(a.Version, a.Version) == 0);
        for (const TManifestLine &b : manifest.Lines)
            KV_FUZZ_CHECK(sign(CompareVersions(a.Version, b.Version)) == -sign(CompareVersions(b.Version, a.Version)));
        if (manifest.Lines.size() > 8)
            break;
    }
    static const char *const programs[] = {"KestrelvanePE", "Configure", "Replyward", "UpdateKestrelvane"};
    for (const char *program : programs) {
        const TFetchPlan plan = PlanFetch(manifest, QString::fromLatin1(program), QStringLiteral("3.1.0.0"), force);
        KV_FUZZ_CHECK(plan.Files.size() == plan.Versions.size());
        for (const QString &name : plan.Files)
            KV_FUZZ_CHECK(IsUpdatableFileName(name));
    }
    return 0;
}
