/*
 * Counts what the server does and renders it in the metrics text format, with # HELP and # TYPE
 * lines and a common name prefix. finished() tallies each connection by status and times the
 * answered ones into a cumulative histogram. answered() counts reported and offered components
 * through seriesOfLabel, which follow() rebuilds whenever the outcomes come from a catalogue other
 * than the one followed. Series are kept by their label text, so a component and version shared by
 * successive catalogues keeps counting in the same series across reloads. seriesLock guards the
 * series store between follow() and renderComponents().
 */
#include "ServerMetrics.h"

#include "CatalogueWatcher.h"

namespace {

const QByteArray Prefix = "vesk_update_server_";

void appendLabelValue(QByteArray &out, const QByteArray &value)
{
    out += '"';
    // Escapes backslash, quote and newline, the three characters a label value may not hold raw.
    for (const char c : value) {
        if (c == '\\' || c == '"')
            out += '\\';
        out += c == '\n' ? QByteArray("\\n") : QByteArray(1, c);
    }
    out += '"';
}

QByteArray labelsOf(const Catalogue::Label &label)
{
    QByteArray text = "project=";
    appendLabelValue(text, label.project);
    text += ",name=";
    appendLabelValue(text, label.name);
    text += ",type=";
    appendLabelValue(text, label.type);
    text += ",version=";
    appendLabelValue(text, label.version.isEmpty() ? QByteArray("other") : label.version);
    return text;
}

void appendHeader(QByteArray &out, const char *name, const char *type, const char *help)
{
    out += "# HELP " + Prefix + name + ' ' + help + "\n# TYPE " + Prefix + name + ' ' + type + '\n';
}

void appendSample(QByteArray &out, const char *name, const QByteArray &labels,
                  const QByteArray &value)
{
    out += Prefix + name;
    if (!labels.isEmpty())
        out += '{' + labels + '}';
    out += ' ' + value + '\n';
}

QByteArray seconds(qint64 micros)
{
    // 1500000 µs gives "1.500000".
    return QByteArray::number(double(micros) / 1e6, 'f', 6);
}

} // namespace

// Upper bounds in microseconds, from 100 µs to 10 s; answers slower than the last bound fall into
// the extra slot at index Buckets.
const qint64 ServerMetrics::BucketMicros[Buckets] = {
    100,   250,    500,    1000,   2500,    5000,    10000,   25000,
    50000, 100000, 250000, 500000, 1000000, 2500000, 5000000, 10000000};

ServerMetrics::ServerMetrics(const CatalogueWatcher &catalogue) : catalogue(catalogue)
{
    // This series counts components a client reports that the catalogue does not know; its labels
    // say "other" in all four places.
    other = &series(labelsOf({"other", "other", "other", "other"}));
    follow(catalogue.current());
}

void ServerMetrics::finished(ServerLog::Status status, qint64 micros)
{
    queries[size_t(status)].add();
    if (status != ServerLog::Status::Answered)
        return;
    int bucket = 0;
    // The first bound at least as large as micros is chosen: 3000 µs passes the bounds 100 to 2500
    // and lands at index 5, bound 5000; anything over 10 s lands at index Buckets.
    while (bucket < Buckets && micros > BucketMicros[bucket])
        ++bucket;
    durations[size_t(bucket)].add();
    // Negative durations count in the first bucket but add nothing to the sum.
    durationMicros.add(quint64(qMax<qint64>(micros, 0)));
}

void ServerMetrics::answered(const UpdateServer::Outcomes &outcomes)
{
    if (outcomes.catalogue != followed)
        follow(outcomes.catalogue);
    for (const Catalogue::Outcome &outcome : outcomes.components) {
        (outcome.reported >= 0 ? seriesOfLabel[size_t(outcome.reported)] : other)->reported.add();
        if (outcome.offered >= 0)
            seriesOfLabel[size_t(outcome.offered)]->offers.add();
    }
}

// Once per catalogue: the series of its labels, made where they are new.
void ServerMetrics::follow(const std::shared_ptr<const Catalogue> &next)
{
    followed = next;
    // The new catalogue's indexes replace the old ones, slot for slot with its labels.
    seriesOfLabel.clear();
    if (!next)
        return;
    std::lock_guard<std::mutex> lock(seriesLock);
    seriesOfLabel.reserve(size_t(next->labels().size()));
    for (const Catalogue::Label &label : next->labels()) {
        Series &made = series(labelsOf(label));
        // Once any label of a series carries a version, the series stays offerable and is listed
        // in offers_total.
        made.offerable = made.offerable || !label.version.isEmpty();
        seriesOfLabel.push_back(&made);
    }
}

ServerMetrics::Series &ServerMetrics::series(const QByteArray &labels)
{
    // operator[] inserts a null pointer for new label text, which is then filled with a new
    // series; text seen before returns the series made then.
    Series *&found = seriesByLabels[labels];
    if (!found) {
        allSeries.emplace_back();
        found = &allSeries.back();
        found->labels = labels;
    }
    return *found;
}

QByteArray ServerMetrics::render() const
{
    QByteArray out;
    out.reserve(4096);
    renderQueries(out);
    renderDurations(out);
    renderComponents(out);
    renderCatalogue(out);
    return out;
}

void ServerMetrics::renderQueries(QByteArray &out) const
{
    appendHeader(out, "queries_total", "counter",
                 "Connections served, by what became of them (the access log's status).");
    for (int status = 0; status < ServerLog::Statuses; ++status)
        appendSample(out, "queries_total",
                     QByteArray("status=\"") + ServerLog::name(ServerLog::Status(status)) + '"',
                     QByteArray::number(queries[size_t(status)].get()));
    appendHeader(out, "open_connections", "gauge", "Connections open now.");
    appendSample(out, "open_connections", QByteArray(),
                 QByteArray::number(open.load(std::memory_order_relaxed)));
    appendHeader(out, "accept_pauses_total", "counter",
                 "Times the server stopped accepting for a while, at its connection or "
                 "descriptor limit.");
    appendSample(out, "accept_pauses_total", QByteArray(), QByteArray::number(pauses.get()));
}

void ServerMetrics::renderDurations(QByteArray &out) const
{
    appendHeader(out, "query_duration_seconds", "histogram",
                 "Time from accept to the last byte of the answer written, of answered queries.");
    quint64 count = 0;
    // Counts are cumulative: each bucket line adds all faster ones, and the +Inf line, equal to
    // the total, is also written as _count.
    for (int bucket = 0; bucket <= Buckets; ++bucket) {
        count += durations[size_t(bucket)].get();
        const QByteArray bound =
            bucket < Buckets ? QByteArray::number(double(BucketMicros[bucket]) / 1e6, 'g', 6)
                             : QByteArray("+Inf");
        appendSample(out, "query_duration_seconds_bucket", "le=\"" + bound + '"',
                     QByteArray::number(count));
    }
    appendSample(out, "query_duration_seconds_sum", QByteArray(),
                 seconds(qint64(durationMicros.get())));
    appendSample(out, "query_duration_seconds_count", QByteArray(), QByteArray::number(count));
}

void ServerMetrics::renderComponents(QByteArray &out) const
{
    std::lock_guard<std::mutex> lock(seriesLock);
    appendHeader(out, "offers_total", "counter", "Updates offered, by component and version.");
    for (const Series &one : allSeries) {
        // Series that were only ever reported, with no versioned label, get no offers_total line;
        // every series gets a reported line.
        if (one.offerable)
            appendSample(out, "offers_total", one.labels, QByteArray::number(one.offers.get()));
    }
    appendHeader(out, "reported_components_total", "counter",
                 "Components that clients reported installed, by component and version; "
                 "components and versions that the catalogue does not hold count as other.");
    for (const Series &one : allSeries)
        appendSample(out, "reported_components_total", one.labels,
                     QByteArray::number(one.reported.get()));
}

void ServerMetrics::renderCatalogue(QByteArray &out) const
{
    const std::shared_ptr<const Catalogue> now = catalogue.current();
    appendHeader(out, "catalogue_entries", "gauge", "Entries of the catalogue in force.");
    // Without a catalogue, 0 entries are shown.
    appendSample(out, "catalogue_entries", QByteArray(),
                 QByteArray::number(now ? now->entries() : 0));
    appendHeader(out, "catalogue_skipped_entries", "gauge",
                 "Entries that the last reading of the catalogue left out as malformed.");
    appendSample(out, "catalogue_skipped_entries", QByteArray(),
                 QByteArray::number(catalogue.skippedEntries()));
    appendHeader(out, "catalogue_reloads_total", "counter",
                 "Readings of the catalogue directory, by result; after a failed one the "
                 "catalogue read before stays in force.");
    appendSample(out, "catalogue_reloads_total", "result=\"success\"",
                 QByteArray::number(catalogue.successfulReads()));
    appendSample(out, "catalogue_reloads_total", "result=\"failure\"",
                 QByteArray::number(catalogue.failedReads()));
    appendHeader(out, "catalogue_last_success_timestamp_seconds", "gauge",
                 "When the catalogue was last read successfully, in seconds since the epoch.");
    appendSample(out, "catalogue_last_success_timestamp_seconds", QByteArray(),
                 QByteArray::number(double(catalogue.lastReadMs()) / 1000.0, 'f', 3));
}
