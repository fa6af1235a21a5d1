#pragma once

#include <QByteArray>
#include <QString>

// A patch between two versions of one file: a zstd frame of the new file compressed with the old
// one as its prefix (zstd's "--patch-from"), with long-distance matching and a window that
// reaches from the end of the new file back over the whole old one. Both files are held in
// memory while a patch is made or applied, so files larger than MaxFileSize are never patched:
// they travel whole.
class DeltaPatch
{
public:
    static constexpr qint64 MaxFileSize = qint64(64) << 20;
    // A larger patch is refused unread, so that a patch, the file it patches and the file it
    // gives together stay within two and a half times MaxFileSize.
    static constexpr qint64 MaxPatchSize = MaxFileSize / 2;
    static constexpr int DefaultLevel = 3;

    // The window, as a power of two, for a patch from a file of baseSize to one of resultSize:
    // larger than both, as zstd's command line chooses it.
    static int windowLog(qint64 baseSize, qint64 resultSize);

    // The patch that turns base into result; empty when either is larger than MaxFileSize, the
    // patch would be larger than MaxPatchSize, or zstd fails.
    static QByteArray make(const QByteArray &base, const QByteArray &result,
                           int level = DefaultLevel);

    // Applies a patch to base. The patch must be one zstd frame that declares its content size,
    // at most MaxFileSize; memory beyond base and patch is that size. False, with zstd's reason
    // or the rule the patch breaks, when it cannot be applied.
    static bool apply(const QByteArray &base, const QByteArray &patch, QByteArray &result,
                      QString *reason = nullptr);
};
