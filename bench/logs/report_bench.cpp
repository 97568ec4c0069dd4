// The discovery reports of a full in-memory history (10,000 records with
// quotes, commas, line feeds and non-ASCII names), each written whole to a
// file as the export buttons do:
//   PdfReport : laying out, drawing and writing the PDF
//   CsvReport : the CSV of the same records, the baseline of the same run
//   KmlReport : the map of the same records
// Compare PdfReport with CsvReport in one run; its absolute time is the figure
// a user waits for after pressing "Export PDF".
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "logs/report_csv.h"
#include "logs/report_fixtures.h"
#include "logs/report_kml.h"
#include "logs/report_pdf.h"
#include "temp_dir.h"

namespace orvane::logs {
namespace {

constexpr std::size_t HISTORY_RECORDS = 10000;

const std::vector<scan::DesktopDiscoveryEntry>& history() {
    static const auto h = test::awkward_history(HISTORY_RECORDS);
    return h;
}

template <typename Write>
void run_report(benchmark::State& state, const char* name, Write write) {
    test::TempDir dir;
    const std::string path = (dir.path() / name).string();
    for (auto _ : state) {
        const Status written = write(path);
        if (!written) {
            state.SkipWithError(written.error.c_str());
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(HISTORY_RECORDS));
}

void PdfReport(benchmark::State& state) {
    run_report(state, "report.pdf", [](const std::string& path) {
        return write_unified_report_pdf(path, history(), "summary");
    });
}

void CsvReport(benchmark::State& state) {
    run_report(state, "report.csv",
               [](const std::string& path) { return write_unified_report_csv(path, history()); });
}

void KmlReport(benchmark::State& state) {
    run_report(state, "report.kml", [](const std::string& path) {
        return write_unified_report_kml(path, history(), 1.7e9);
    });
}

BENCHMARK(PdfReport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(CsvReport)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(KmlReport)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace orvane::logs

BENCHMARK_MAIN();
