// Raw deflate streams (RFC 1951, no zlib or gzip wrapper) at the fast level of ISA-L's igzip,
// the compression of the workbook's parts. Also used by the benchmarks' floor reference.
// Not thread-safe: one thread drives one Deflater.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "service/util/error.h"

struct isal_zstream;

namespace service::xlsx {

// Where compressed bytes go.
class ByteSink {
 public:
  virtual ~ByteSink() = default;
  virtual service::util::Error Put(const std::uint8_t* data, std::size_t n) = 0;
};

class Deflater {
 public:
  // The ZIP format's flag bits 1-2 for an entry deflated this way ("super fast").
  static constexpr std::uint16_t kZipLevelFlags = 0x0006;

  // Allocates the stream's buffers once; Reset reuses them.
  Deflater();
  ~Deflater();
  Deflater(const Deflater&) = delete;
  Deflater& operator=(const Deflater&) = delete;

  // Begins a new stream.
  void Reset();
  // Compresses `n` bytes of `data`, handing full output buffers to `sink`; `last` ends the
  // stream, with everything left handed over. The first error of `sink` is returned.
  service::util::Error Write(const void* data, std::size_t n, bool last, ByteSink& sink);

 private:
  std::unique_ptr<isal_zstream> stream_;
  std::unique_ptr<std::uint8_t[]> level_buf_;
  std::unique_ptr<std::uint8_t[]> out_;
};

// The CRC-32 of ZIP and gzip, continued from `crc` (0 to begin).
std::uint32_t Crc32(std::uint32_t crc, const void* data, std::size_t n);

}  // namespace service::xlsx
