/*
 * Writes a fixed set of update description files into a directory, one per component, taking each
 * file's name and XML content from the table.
 */
#include "SampleCatalogue.h"

#include <QFile>

namespace {

// Each row pairs a file name with its content. The three rows match SampleCatalogue::Components.
const char *const Entries[][2] = {
    {"vesk_core_app-1.1.xml",
     "<update project='vesk' name='core' type='app'><version>1.1</version>"
     "<description>Vesk messenger</description><changelog>Faster start-up</changelog>"
     "<link>http://packages.example/core.zip</link><critical>false</critical>"
     "<timestamp>1765000000</timestamp></update>"},
    {"vesk_chat_plugin-2.0.1.xml",
     "<update project='vesk' name='chat' type='plugin'><version>2.0.1</version>"
     "<changelog>&lt;b&gt;Emoji&lt;/b&gt; &amp; more</changelog>"
     "<link>http://packages.example/updates/2.0.1/chat.zip</link></update>"},
    {"vesk_caf\xc3\xa9_plugin-1.0.xml",
     "<update project='vesk' name='caf\xc3\xa9' type='plugin'><version>1.0</version>"
     "<link>http://packages.example/caf%C3%A9.zip</link></update>"},
};

} // namespace

bool SampleCatalogue::write(const QString &directory)
{
    for (const auto &entry : Entries) {
        // The name is decoded from UTF-8, so non-ASCII bytes become the matching characters in the
        // path.
        QFile file(directory + QLatin1Char('/') + QString::fromUtf8(entry[0]));
        // Stops at the first file that cannot be opened or written, and leaves the files already
        // written in place.
        if (!file.open(QIODevice::WriteOnly) || file.write(entry[1]) < 0)
            return false;
    }
    return true;
}
