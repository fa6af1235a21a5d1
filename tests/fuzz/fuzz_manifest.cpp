// The reader of a package's manifest, on whatever bytes an archive carries: it accepts exactly
// the well-formed documents whose every "file" element names a file, and a manifest whose
// identity it finds to fit the update claims no other project, name or type anywhere.
#include "FuzzExpect.h"

#include "package/Manifest.h"

#include <QBuffer>
#include <QXmlStreamReader>

#include <cstring>

namespace {

const Manifest::Identity Core{QStringLiteral("vesk"), QStringLiteral("core"),
                              QStringLiteral("app")};

// A plain reading of the document: whether the manifest reader must accept it, and whether any
// "package" element claims another identity than the update's.
struct Reading
{
    bool acceptable = true;
    bool claimsOther = false;
};

Reading plainReading(QIODevice &device, const Manifest::Identity &update)
{
    Reading reading;
    QXmlStreamReader reader(&device);
    while (!reader.atEnd()) {
        if (reader.readNext() != QXmlStreamReader::StartElement)
            continue;
        const QXmlStreamAttributes attributes = reader.attributes();
        if (reader.name() == QLatin1String("file") &&
            attributes.value(QLatin1String("name")).isEmpty())
            reading.acceptable = false;
        if (reader.name() != QLatin1String("package"))
            continue;
        for (const QXmlStreamAttribute &attribute : attributes) {
            const auto field = attribute.name();
            const auto value = attribute.value();
            if ((field == QLatin1String("project") && value != update.project) ||
                (field == QLatin1String("name") && value != update.name) ||
                (field == QLatin1String("type") && value != update.type))
                reading.claimsOther = true;
        }
    }
    reading.acceptable = reading.acceptable && !reader.hasError();
    return reading;
}

bool isCatalogueText(const char *mismatch)
{
    for (const char *text : {"Wrong project!", "Wrong name!", "Wrong type!"}) {
        if (std::strcmp(mismatch, text) == 0)
            return true;
    }
    return false;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    QBuffer buffer;
    buffer.setData(reinterpret_cast<const char *>(data), qsizetype(size));
    buffer.open(QIODevice::ReadOnly);
    Manifest manifest;
    const bool read = manifest.read(buffer);
    buffer.seek(0);
    const Reading reading = plainReading(buffer, Core);
    fuzzExpect(read == reading.acceptable,
               "a manifest is read when it is well-formed and every file element has a name");
    if (!read)
        return 0;
    for (const Manifest::File &file : manifest.files())
        fuzzExpect(!file.name.isEmpty(), "every file read has a name");
    const char *mismatch = manifest.mismatch(Core);
    fuzzExpect(!mismatch || isCatalogueText(mismatch), "a mismatch is told in a catalogue text");
    fuzzExpect(!mismatch == !reading.claimsOther,
               "a manifest fits the update exactly when no package element claims otherwise");
    return 0;
}
