/*
 * Builds the manifest text and the archive of a delta package for tests. Each element method
 * appends one file line to the manifest list. For patch and add it also stores an archive entry
 * under the path joined with the name, while keep and remove store no entry. manifest() wraps the
 * collected lines in a package element. write() copies the entries, adds the manifest under the
 * component name plus ".xml" and writes the archive, so the same builder can be written more than
 * once.
 */
#include "DeltaBuilder.h"

#include "DeltaPatch.h"

#include <sodium.h>

DeltaBuilder::DeltaBuilder(const QByteArray &name, const QByteArray &base, const QByteArray &type,
                           const QByteArray &project)
    : project(project), name(name), type(type), base(base)
{
}

QByteArray DeltaBuilder::entryName(const QByteArray &path, const QByteArray &name)
{
    // An empty path or "." puts the entry at the archive root: ("", "a.txt") and (".", "a.txt")
    // both give "a.txt", while ("lib", "a.txt") gives "lib/a.txt".
    return path.isEmpty() || path == "." ? name : path + '/' + name;
}

DeltaBuilder &DeltaBuilder::patch(const QByteArray &path, const QByteArray &name,
                                  const QByteArray &from, const QByteArray &to)
{
    // The base hash is taken of the whole old content and the other hash of the whole new content,
    // so the element names exactly what the patch turns from into.
    return patch(path, name, hashText(from), hashText(to), patchOf(from, to));
}

DeltaBuilder &DeltaBuilder::patch(const QByteArray &path, const QByteArray &name,
                                  const QByteArray &baseHash, const QByteArray &hash,
                                  const QByteArray &patch)
{
    // Attribute values are inserted as given, without escaping.
    element("path=\"" + path + "\" name=\"" + name + "\" action=\"patch\" base-blake2b=\"" +
            baseHash + "\" blake2b=\"" + hash + '"');
    return entry(entryName(path, name), patch);
}

DeltaBuilder &DeltaBuilder::keep(const QByteArray &path, const QByteArray &name,
                                 const QByteArray &content)
{
    return element("path=\"" + path + "\" name=\"" + name + "\" action=\"keep\" blake2b=\"" +
                   hashText(content) + '"');
}

DeltaBuilder &DeltaBuilder::add(const QByteArray &path, const QByteArray &name,
                                const QByteArray &content)
{
    element("path=\"" + path + "\" name=\"" + name + "\" action=\"add\"");
    return entry(entryName(path, name), content);
}

DeltaBuilder &DeltaBuilder::remove(const QByteArray &path, const QByteArray &name)
{
    return element("path=\"" + path + "\" name=\"" + name + "\" action=\"remove\"");
}

DeltaBuilder &DeltaBuilder::element(const QByteArray &attributes)
{
    elements.append("  <file " + attributes + "/>\n");
    return *this;
}

DeltaBuilder &DeltaBuilder::entry(const QByteArray &name, const QByteArray &data)
{
    entries.add(name, data);
    return *this;
}

QByteArray DeltaBuilder::manifest() const
{
    QByteArray text = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<package project=\"" + project +
                      "\" name=\"" + name + "\" type=\"" + type + '"';
    // The base attribute is written only when a base was given, so an empty base yields a manifest
    // without it.
    if (!base.isEmpty())
        text += " base=\"" + base + '"';
    return text + ">\n" + elements.join() + "</package>\n";
}

bool DeltaBuilder::write(const QString &path) const
{
    // Works on a copy, so write() stays const and the manifest entry never lands in entries.
    PackageBuilder archive = entries;
    return archive.add(name + ".xml", manifest()).write(path);
}

QByteArray DeltaBuilder::hashText(const QByteArray &data)
{
    // crypto_generichash_BYTES_MAX is 64 bytes, so this is BLAKE2b-512 without a key (null, 0),
    // and the hex text has 128 characters.
    QByteArray hash(crypto_generichash_BYTES_MAX, Qt::Uninitialized);
    crypto_generichash(reinterpret_cast<unsigned char *>(hash.data()), size_t(hash.size()),
                       reinterpret_cast<const unsigned char *>(data.constData()),
                       size_t(data.size()), nullptr, 0);
    return hash.toHex();
}

QByteArray DeltaBuilder::patchOf(const QByteArray &from, const QByteArray &to)
{
    return DeltaPatch::make(from, to);
}
