/*
 * Makes and applies zstd patches that use the old file as a raw prefix. make sets the level,
 * window, long-distance matching and content-size flag on a compression context, references base
 * and compresses result in one call. apply checks the patch's framing and declared size before it
 * allocates anything, then decompresses against the same base into a buffer of exactly that size.
 * Both refuse inputs beyond the size limits before any zstd work, and the two deleters free the
 * contexts on every return path.
 */
#include "DeltaPatch.h"

#include <zstd.h>

#include <memory>

namespace {

struct CompressionContextFree
{
    void operator()(ZSTD_CCtx *context) const { ZSTD_freeCCtx(context); }
};

struct DecompressionContextFree
{
    void operator()(ZSTD_DCtx *context) const { ZSTD_freeDCtx(context); }
};

bool fails(size_t code)
{
    return ZSTD_isError(code) != 0;
}

// Returns false so that a caller can return its result directly as the failure.
bool setFailure(QString *reason, const QString &text)
{
    if (reason)
        *reason = text;
    return false;
}

// The index of the highest set bit: 1 gives 0, 4096 gives 12, and 0 gives 0.
int highestBit(quint64 value)
{
    int bit = 0;
    while (value >>= 1)
        ++bit;
    return bit;
}

} // namespace

int DeltaPatch::windowLog(qint64 baseSize, qint64 resultSize)
{
    // Example: for a 10 MiB base and a 12 MiB result, largest is 12582912, whose highest bit is
    // 23, so the log is 24, a 16 MiB window that covers both. Zero sizes are raised to 1, small
    // files are raised to zstd's lower bound, and MaxFileSize gives 27.
    const quint64 largest = quint64(qMax<qint64>(1, qMax(baseSize, resultSize)));
    const ZSTD_bounds bounds = ZSTD_cParam_getBounds(ZSTD_c_windowLog);
    return qBound(bounds.lowerBound, highestBit(largest) + 1, bounds.upperBound);
}

QByteArray DeltaPatch::make(const QByteArray &base, const QByteArray &result, int level)
{
    if (base.size() > MaxFileSize || result.size() > MaxFileSize)
        return {};
    const std::unique_ptr<ZSTD_CCtx, CompressionContextFree> context(ZSTD_createCCtx());
    if (!context)
        return {};
    ZSTD_CCtx *c = context.get();
    // A prefix serves only the next frame, so it is referenced after the parameters and right
    // before compressing. The content-size flag writes result's size into the frame header, which
    // apply requires.
    if (fails(ZSTD_CCtx_setParameter(c, ZSTD_c_compressionLevel, level)) ||
        fails(ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, windowLog(base.size(), result.size()))) ||
        fails(ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1)) ||
        fails(ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, 1)) ||
        fails(ZSTD_CCtx_refPrefix(c, base.constData(), size_t(base.size()))))
        return {};
    // compressBound is the largest frame zstd can produce for this input, so the single call has
    // room; the buffer is cut to the real size afterwards.
    QByteArray patch(qsizetype(ZSTD_compressBound(size_t(result.size()))), Qt::Uninitialized);
    const size_t written = ZSTD_compress2(c, patch.data(), size_t(patch.size()), result.constData(),
                                          size_t(result.size()));
    // A patch over MaxPatchSize would be refused by apply, so it is not returned.
    if (fails(written) || qint64(written) > MaxPatchSize)
        return {};
    patch.truncate(qsizetype(written));
    return patch;
}

bool DeltaPatch::apply(const QByteArray &base, const QByteArray &patch, QByteArray &result,
                       QString *reason)
{
    if (patch.size() > MaxPatchSize)
        return setFailure(reason,
                          QStringLiteral("the patch is larger than %1 bytes").arg(MaxPatchSize));
    // One frame, and nothing after it that a second frame could hide in.
    const size_t frame = ZSTD_findFrameCompressedSize(patch.constData(), size_t(patch.size()));
    if (fails(frame) || frame != size_t(patch.size()))
        return setFailure(reason, QStringLiteral("the patch is not one zstd frame"));
    const unsigned long long size = ZSTD_getFrameContentSize(patch.constData(), size_t(frame));
    // Both sentinels are refused so that the result buffer can be allocated once, from the header.
    if (size == ZSTD_CONTENTSIZE_UNKNOWN || size == ZSTD_CONTENTSIZE_ERROR)
        return setFailure(reason, QStringLiteral("the patch does not declare its result's size"));
    // The limit is checked before allocation, because the buffer below is exactly size bytes.
    if (size > quint64(MaxFileSize))
        return setFailure(
            reason,
            QStringLiteral("the patch's result would be larger than %1 bytes").arg(MaxFileSize));
    const std::unique_ptr<ZSTD_DCtx, DecompressionContextFree> context(ZSTD_createDCtx());
    if (!context)
        return setFailure(reason, QStringLiteral("out of memory"));
    // The decoder must reference the same base the patch was made against. A different base gives
    // other bytes or a zstd error; DeltaStaging's hash check of the result catches the other
    // bytes.
    size_t code = ZSTD_DCtx_refPrefix(context.get(), base.constData(), size_t(base.size()));
    if (fails(code))
        return setFailure(reason, QString::fromLatin1(ZSTD_getErrorName(code)));
    result = QByteArray(qsizetype(size), Qt::Uninitialized);
    code = ZSTD_decompressDCtx(context.get(), result.data(), size_t(result.size()),
                               patch.constData(), size_t(patch.size()));
    // A frame that decodes to fewer bytes than its header declares is refused as well as an error,
    // and result is cleared so that no partial content is left.
    if (fails(code) || code != size_t(size)) {
        result.clear();
        return setFailure(reason, fails(code) ? QString::fromLatin1(ZSTD_getErrorName(code))
                                              : QStringLiteral("the patch gives fewer bytes "
                                                               "than it declares"));
    }
    return true;
}
