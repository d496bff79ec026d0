// A ZIP archive written front to back into a new file: whole parts, and entries streamed
// through a Deflater whose CRC and sizes are counted as they go and patched into the entry's
// local header once it ends. Zip64 records appear only where a size or an offset needs them.
// Not thread-safe: one thread writes one archive.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/error.h"
#include "service/xlsx/deflate.h"

namespace service::xlsx {

class ZipWriter {
 public:
  // Sizes and offsets from this value on do not fit the classic records.
  static constexpr std::uint64_t kZip64From = 0xFFFFFFFF;

  // Creates or truncates `path`. `zip64_from` lowers the Zip64 threshold (tests only).
  static service::util::Result<std::unique_ptr<ZipWriter>> Create(
      const std::string& path, std::uint64_t zip64_from = kZip64From);
  // Closes the file if Finish was not reached; what was written stays incomplete.
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // A whole entry named `name` (ASCII), deflated.
  service::util::Error AddPart(std::string_view name, std::string_view bytes);

  // A streamed entry: Begin, any number of Writes, End. No other entry may come between.
  service::util::Error BeginEntry(std::string_view name);
  service::util::Error Write(const char* data, std::size_t n);
  service::util::Error EndEntry();

  // Writes the central directory and closes the file.
  service::util::Error Finish();

 private:
  struct Entry {
    std::string name;
    std::uint32_t crc = 0;
    std::uint64_t compressed = 0, size = 0, offset = 0;
    std::uint16_t flags = 0;
  };
  class Output;
  class EntrySink;

  ZipWriter(std::unique_ptr<Output> out, std::uint64_t zip64_from);
  service::util::Error LocalHeader(const Entry& e);
  bool Big(std::uint64_t v) const { return v >= zip64_from_; }

  std::unique_ptr<Output> out_;
  const std::uint64_t zip64_from_;
  Deflater deflater_;
  std::vector<Entry> entries_;
  bool streaming_ = false;
  bool finished_ = false;
};

}  // namespace service::xlsx
