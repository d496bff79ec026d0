// Reference for the export benchmark: the service's sheet writer (service/xlsx) alone writing
// a workbook of the ledger's shape (bench/ledger_shape.h), with no data to fetch. Prints its
// seconds, row generation included. With --floor it also times, best of three, the writer
// alone on rows generated beforehand, then takes the sheet's XML back out of the workbook and
// prints what deflating that XML alone costs, in 128 KiB pieces as the writer hands them over: the
// same deflate (igzip level 1), zlib's level 1 beside it, and the CRC-32 the entry needs.
//   export_ref_sheet ROWS COLUMNS OUT.xlsx [--floor]
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/ledger_shape.h"
#include "service/xlsx/deflate.h"
#include "service/xlsx/sheet_writer.h"

namespace {

using Clock = std::chrono::steady_clock;
constexpr std::size_t kPiece = 128 * 1024;

double Since(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

std::string SheetXml(const char* path) {
  int error = 0;
  zip_t* z = zip_open(path, ZIP_RDONLY, &error);
  if (z == nullptr) return {};
  zip_stat_t st;
  std::string xml;
  if (zip_stat(z, "xl/worksheets/sheet1.xml", 0, &st) == 0) {
    zip_file_t* f = zip_fopen(z, "xl/worksheets/sheet1.xml", 0);
    xml.resize(st.size);
    if (f == nullptr || zip_fread(f, xml.data(), st.size) != static_cast<zip_int64_t>(st.size)) {
      xml.clear();
    }
    if (f != nullptr) zip_fclose(f);
  }
  zip_discard(z);
  return xml;
}

struct Counted : service::xlsx::ByteSink {
  std::size_t n = 0;
  service::util::Error Put(const std::uint8_t*, std::size_t k) override {
    n += k;
    return {};
  }
};

// Best of three: seconds and compressed bytes.
template <typename Fn>
std::pair<double, std::size_t> Best(Fn&& fn) {
  double best = 1e9;
  std::size_t bytes = 0;
  for (int i = 0; i < 3; ++i) {
    auto t = Clock::now();
    bytes = fn();
    best = std::min(best, Since(t));
  }
  return {best, bytes};
}

std::size_t Igzip(std::string_view xml) {
  static service::xlsx::Deflater d;
  d.Reset();
  Counted out;
  for (std::size_t at = 0; at < xml.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, xml.size() - at);
    if (d.Write(xml.data() + at, n, at + n == xml.size(), out)) std::abort();
  }
  return out.n;
}

std::size_t Zlib(std::string_view xml) {
  z_stream z{};
  if (deflateInit2(&z, 1, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) std::abort();
  std::vector<unsigned char> buf(64 * 1024);
  std::size_t total = 0;
  for (std::size_t at = 0; at < xml.size(); at += kPiece) {
    const std::size_t n = std::min(kPiece, xml.size() - at);
    const int flush = at + n == xml.size() ? Z_FINISH : Z_NO_FLUSH;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(xml.data() + at));
    z.avail_in = static_cast<uInt>(n);
    int rc;
    do {
      z.next_out = buf.data();
      z.avail_out = static_cast<uInt>(buf.size());
      rc = deflate(&z, flush);
      total += buf.size() - z.avail_out;
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
  }
  deflateEnd(&z);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 4) {
    std::fprintf(stderr, "usage: export_ref_sheet ROWS COLUMNS OUT.xlsx [--floor]\n");
    return 2;
  }
  const long rows = std::atol(argv[1]);
  const int columns = std::atoi(argv[2]);
  const bool floor = argc > 4 && std::strcmp(argv[4], "--floor") == 0;

  auto start = Clock::now();
  auto w = service::xlsx::SheetWriter::Open(argv[3], {});
  if (!w.ok()) {
    std::fprintf(stderr, "export_ref_sheet: %s\n", w.error().Message().c_str());
    return 1;
  }
  std::vector<std::string_view> views;
  service::util::Error err;
  bench::LedgerRows(rows, columns, [&](const std::vector<std::string>& cells) {
    views.assign(cells.begin(), cells.end());
    if (!err) err = (*w)->AddRow(views);
  });
  if (!err) err = (*w)->Close();
  const double secs = Since(start);
  if (err) {
    std::fprintf(stderr, "export_ref_sheet: %s\n", err.Message().c_str());
    return 1;
  }
  if (!floor) {
    std::printf("%.3f\n", secs);
    return 0;
  }

  // The writer alone: every row generated beforehand.
  std::vector<std::vector<std::string>> all;
  bench::LedgerRows(rows, columns,
                    [&](const std::vector<std::string>& cells) { all.push_back(cells); });
  auto given = Best([&] {
    auto w = service::xlsx::SheetWriter::Open(argv[3], {});
    if (!w.ok()) std::abort();
    std::vector<std::string_view> cells;
    for (const auto& r : all) {
      cells.assign(r.begin(), r.end());
      if ((*w)->AddRow(cells)) std::abort();
    }
    if ((*w)->Close()) std::abort();
    return std::size_t{0};
  });

  const std::string xml = SheetXml(argv[3]);
  if (xml.empty()) {
    std::fprintf(stderr, "export_ref_sheet: no sheet XML in %s\n", argv[3]);
    return 1;
  }
  auto igzip = Best([&] { return Igzip(xml); });
  auto zlib = Best([&] { return Zlib(xml); });
  auto crc = Best([&] {
    std::uint32_t c = 0;
    for (std::size_t at = 0; at < xml.size(); at += kPiece) {
      c = service::xlsx::Crc32(c, xml.data() + at, std::min(kPiece, xml.size() - at));
    }
    return static_cast<std::size_t>(c);
  });
  std::printf("| sheet XML | %.1f MB |\n", static_cast<double>(xml.size()) / 1e6);
  std::printf("| sheet writer, whole workbook, rows generated as it goes | %.3f s |\n", secs);
  std::printf("| sheet writer, whole workbook, rows given (best of three) | %.3f s |\n",
              given.first);
  std::printf("| igzip level 1 alone (the floor) | %.3f s, %.2f MB (%.1f %%) |\n", igzip.first,
              static_cast<double>(igzip.second) / 1e6, 100.0 * igzip.second / xml.size());
  std::printf("| zlib level 1 alone | %.3f s, %.2f MB (%.1f %%) |\n", zlib.first,
              static_cast<double>(zlib.second) / 1e6, 100.0 * zlib.second / xml.size());
  std::printf("| CRC-32 alone | %.3f s |\n", crc.first);
  return 0;
}
